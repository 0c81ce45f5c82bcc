// Device-signing records of the coordination protocol and the local API:
// the coordinator's view (GET /machine/lock), the bodies of the lock calls,
// and the node's device-signing status (GET /localapi/v0/lock).
#pragma once

#include <string>
#include <vector>

#include "internal/client/records/records.h"

namespace qm::client {

// One trusted key.
struct LockKeyInfo {
  std::string key;
  std::string machineId;  // the machine that holds it, when known
  std::string machine;
  bool operator==(const LockKeyInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("key", &LockKeyInfo::key), Field("machineId", &LockKeyInfo::machineId, OmitEmpty),
                           Field("machine", &LockKeyInfo::machine, OmitEmpty));
  }
};

// One machine of the network.
struct LockMachine {
  std::string id;
  std::string name;
  std::string os;
  std::string clientVersion;
  std::string nodeKey;
  std::string signedBy;  // the lock key that signed it
  bool shared = false;
  bool enforces = false;  // its version enforces device signing
  bool operator==(const LockMachine&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("id", &LockMachine::id), Field("name", &LockMachine::name),
                           Field("os", &LockMachine::os), Field("clientVersion", &LockMachine::clientVersion),
                           Field("nodeKey", &LockMachine::nodeKey), Field("signedBy", &LockMachine::signedBy, OmitEmpty),
                           Field("shared", &LockMachine::shared, OmitEmpty), Field("enforces", &LockMachine::enforces));
  }
};

// The coordinator's device-signing view.
struct LockView {
  bool enabled = false;
  bool disabled = false;
  std::string head;
  std::vector<Update> updates;  // the whole chain, oldest first
  std::vector<LockKeyInfo> trusted;
  std::vector<LockMachine> machines;
  std::vector<std::string> waiting;  // names of machines without a signature
  std::string minVersion;
  bool operator==(const LockView&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("enabled", &LockView::enabled), Field("disabled", &LockView::disabled, OmitEmpty),
                           Field("head", &LockView::head, OmitEmpty), Field("updates", &LockView::updates, OmitEmpty),
                           Field("trusted", &LockView::trusted, AlwaysList),
                           Field("machines", &LockView::machines, AlwaysList),
                           Field("waiting", &LockView::waiting, AlwaysList),
                           Field("minVersion", &LockView::minVersion));
  }
};

// Body of POST /machine/lock/update.
struct LockUpdateRequest {
  Update update;
  static constexpr auto jsonFields() { return std::make_tuple(Field("update", &LockUpdateRequest::update)); }
};

// Body of POST /machine/lock/sign.
struct LockSignRequest {
  std::string nodeId;
  Signature sig;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("nodeId", &LockSignRequest::nodeId), Field("sig", &LockSignRequest::sig));
  }
};

// The node's device-signing status: the coordinator's view without its
// updates, and this node's own facts.
struct LockStatus {
  bool enabled = false;
  bool disabled = false;
  std::string head;
  std::vector<LockKeyInfo> trusted;
  std::vector<LockMachine> machines;
  std::vector<std::string> waiting;
  std::string minVersion;
  std::string key;  // this node's lock key
  bool keyTrusted = false;
  std::string selfId;
  std::string selfName;
  bool selfSigned = false;
  bool behind = false;  // the chain here is not the coordinator's newest
  bool operator==(const LockStatus&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("enabled", &LockStatus::enabled), Field("disabled", &LockStatus::disabled, OmitEmpty),
                           Field("head", &LockStatus::head, OmitEmpty),
                           Field("trusted", &LockStatus::trusted, AlwaysList),
                           Field("machines", &LockStatus::machines, AlwaysList),
                           Field("waiting", &LockStatus::waiting, AlwaysList),
                           Field("minVersion", &LockStatus::minVersion), Field("key", &LockStatus::key),
                           Field("keyTrusted", &LockStatus::keyTrusted), Field("selfId", &LockStatus::selfId),
                           Field("selfName", &LockStatus::selfName), Field("selfSigned", &LockStatus::selfSigned),
                           Field("behind", &LockStatus::behind, OmitEmpty));
  }
};

}  // namespace qm::client
