// korvane-mcp seen through the MCP client library that assistants use: it
// starts the server over stdio, negotiates, lists the tools and calls them.
// Usage: node client_test.mjs <path of korvane-mcp>
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const server = process.argv[2];
// A folder of this run's own (mode 0700), removed as the script exits,
// after a failed assertion too.
const home = mkdtempSync(join(tmpdir(), "korvane-mcp-sdk-"));
process.on("exit", () => rmSync(home, { recursive: true, force: true }));
mkdirSync(join(home, ".korvane"));
writeFileSync(
  join(home, ".korvane", "mcp_hosts.json"),
  JSON.stringify({
    hosts: [
      { id: "web", name: "Web", hostname: "127.0.0.1", port: 2222, username: "deploy",
        auth: { type: "password", password: "SECRET-PASSWORD" }, cmd_policy: "off" },
      { id: "db", hostname: "db.internal", username: "root",
        auth: { type: "key", key_path: "~/.ssh/id", passphrase: "SECRET-PASSPHRASE" } },
    ],
  }),
);

const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()-_=+[]{}|;:,.<>?";
const transport = new StdioClientTransport({
  command: server,
  args: [],
  env: { ...process.env, HOME: home },
  stderr: "pipe",
});
const client = new Client({ name: "korvane-tests", version: "1.0.0" });
const clientErrors = [];
client.onerror = (e) => clientErrors.push(String(e));

// A stand-in for the desktop application's end of the link that takes a
// run and never answers it.
const token = "sdk-link-token";
const link = createServer((socket) => {
  let pending = "";
  let greeted = false;
  socket.on("data", (chunk) => {
    pending += chunk;
    for (let lf = pending.indexOf("\n"); lf >= 0; lf = pending.indexOf("\n")) {
      const message = JSON.parse(pending.slice(0, lf));
      pending = pending.slice(lf + 1);
      if (!greeted) {
        greeted = true;
        socket.write(JSON.stringify({ id: message.id, ok: message.token === token }) + "\n");
      } else if (message.method !== "session.run") {
        socket.write(JSON.stringify({ id: message.id, ok: true, result: {} }) + "\n");
      }
    }
  });
  socket.on("error", () => {});
});
await new Promise((resolve) => link.listen(0, "127.0.0.1", resolve));
writeFileSync(join(home, ".korvane", "gui_control.json"), JSON.stringify({ port: link.address().port, token }),
  { mode: 0o600 });

try {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "korvane", version: "0.1.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  const { tools } = await client.listTools();
  assert.equal(tools.length, 22);
  assert.deepEqual(tools.slice(0, 3).map((t) => t.name), ["hosts_list", "generate_password", "ssh_exec"]);
  assert.equal(tools.at(-1).name, "data_query");
  for (const tool of tools) assert.equal(tool.inputSchema.type, "object");

  const hosts = await client.callTool({ name: "hosts_list", arguments: {} });
  assert.equal(hosts.isError, false);
  assert.equal(hosts.content.length, 1);
  assert.equal(hosts.content[0].type, "text");
  assert.ok(!hosts.content[0].text.includes("SECRET"));
  assert.deepEqual(JSON.parse(hosts.content[0].text), {
    hosts: [
      { id: "web", name: "Web", hostname: "127.0.0.1", port: 2222, username: "deploy", auth: "password" },
      { id: "db", name: "db.internal", hostname: "db.internal", port: 22, username: "root", auth: "key" },
    ],
  });

  for (const [args, length] of [[{}, 20], [{ length: 32 }, 32], [{ length: 3 }, 8], [{ length: 500 }, 128]]) {
    const generated = await client.callTool({ name: "generate_password", arguments: args });
    assert.equal(generated.isError, false);
    const { password } = JSON.parse(generated.content[0].text);
    assert.equal(password.length, length);
    for (const c of password) assert.ok(alphabet.includes(c), `unexpected character ${c}`);
  }

  // A blocked host is refused before any connection; the failure is a tool result.
  const refused = await client.callTool({ name: "ssh_exec", arguments: { host: "web", command: "true" } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text,
    'agent commands are blocked on this host in Korvane (its cmd_policy is "off"; only "full" and "allowlist" let ' +
    "the agent in)");
  await assert.rejects(client.callTool({ name: "ssh_exec", arguments: { host: "nope", command: "true" } }),
    (e) => e.code === -32602 && e.message.includes("unknown host id: nope"));

  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (e) => e.code === -32601);
  await client.ping();

  // The SDK gives up on a request after its time-out and cancels it: the
  // server stops waiting, sends no answer for it and serves the next
  // request at once, well before the run's own hour.
  await assert.rejects(
    client.callTool({ name: "terminal_run", arguments: { tabId: "t", command: "sleep 3600", timeoutSeconds: 3600 } },
      undefined, { timeout: 1000 }),
    (e) => e.code === -32001);
  const started = Date.now();
  await client.ping();
  assert.ok(Date.now() - started < 10000, `the ping after a cancel took ${Date.now() - started} ms`);
  const hosts2 = await client.callTool({ name: "hosts_list", arguments: {} });
  assert.equal(hosts2.isError, false);
  assert.deepEqual(clientErrors, []);
  console.log("korvane-mcp answered the SDK client as expected");
} finally {
  await client.close();
  link.close();
}
