// An AI agent's side of `corvale mcp`, written with the official MCP client
// SDK: it starts the server over standard input and output, lists the
// machines, and asks for a look at a peer, a command, a file write and a file
// read on it.
// Each step prints one JSON line {"step", "value"} for the test to check.
//
//   node drive.mjs <corvale program> <peer name> <folder on the peer>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [bin, peer, dir] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: bin, args: ["mcp"], stderr: "inherit" });
const client = new Client({ name: "quillmere-test-agent", version: "1.0.0" });
await client.connect(transport);

const out = (step, value) => console.log(JSON.stringify({ step, value }));
// Approval takes a person (here the test) a few seconds.
const call = async (name, args) => {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  return { isError: r.isError === true, text: r.content[0].text };
};

out("server", client.getServerVersion());
out("tools", (await client.listTools()).tools.map((t) => t.name));
out("list_machines", await call("list_machines", {}));
out("info", await call("machine_info", { machine: peer }));
out("denied", await call("run_command", { machine: peer, command: `touch ${dir}/denied`, reason: "This one is refused" }));
out("run", await call("run_command", { machine: peer, command: "ip -o -4 addr show dev eth0", reason: "See where it runs" }));
out("write", await call("write_file", {
  machine: peer, path: `${dir}/note.txt`, content: "written <by> the agent\n", reason: "Leave a note",
}));
out("read", await call("read_file", { machine: peer, path: `${dir}/note.txt`, reason: "Read the note back" }));
await client.close();
