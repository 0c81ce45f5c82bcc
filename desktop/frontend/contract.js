// The boundary between this page and the desktop app: the operations of the
// one bound object `App` and the events the app emits. The app's native
// bridge reads the JSON between the two markers below, so keep it plain JSON.
//
// How calls travel (see bridge.js): the page posts {"id", "op", "args"} to
// the script-message handler "app"; the app answers with
// QM.bridge.resolve(id, ok, value) where value is the result (ok) or the
// error's sentence; events arrive through QM.bridge.emit(name, value), and
// files dropped on the window through QM.bridge.filesDropped(x, y, paths).
(function () {
  const contract =
// contract:begin
{
  "handler": "app",
  "operations": [
    "State", "Setup", "Login", "OpenLogin", "SwitchAccount", "Logout",
    "Connect", "Disconnect", "CheckUpdate", "UpdateNow",
    "Copy", "Platform", "Minimise", "Close", "Focus", "OpenURL", "OpenAdmin",
    "Routing", "SetExitNode", "SetRunAsExitNode", "SetExitNodeStrict", "SetUseSharedNetworks",
    "SetSharedClipboard", "SetClipboardSend", "SetClipboardReceive",
    "PickFiles", "SendFiles", "CancelSend", "ShowFile", "Wake", "BootEntries", "Restart",
    "AgentsAllowed", "SetAgentsAllowed", "AgentDecide", "ApproverState", "SetUpApprover",
    "RemoveApprover", "TurnOffDeviceOnly", "PendingApprovers", "AllowComputer",
    "RemotePermissions", "AskPermission", "ReopenApp",
    "RemoteView", "RemoteFit", "RemoteFullscreen",
    "RemoteDecide", "RemoteBrowserURL", "RemoteStop", "RemoteCaptureURL",
    "RemoteSettings", "SetRemoteOff", "ForgetRemoteDevice", "ClipboardText",
    "RemoteSessions", "SaveRemoteSession", "ForgetRemoteSession", "SetFavorite",
    "RemoteConnectID", "RemoteHome", "RemoteDialURL"
  ],
  "events": [
    "state", "clip:skipped", "drop:progress", "drop:received",
    "remote:request", "remote:request-done", "remote:start", "remote:end", "remote:ended"
  ],
  "captureHelper": ["Config", "Log"]
}
// contract:end
  ;
  const QM = (window.QM = window.QM || {});
  QM.contract = contract;
})();
