#!/usr/bin/env node
// A small ACP agent on the published SDK, for the probe's tests. Switches:
//   --auth               list one authentication method in initialize
//   --session-error=N    answer session/new with JSON-RPC error N
//   --session-silent     never answer session/new
//   --agent-version=V    report V in agentInfo (absent: no agentInfo version)
//   --quota=V            _meta "vormel/quota" set to V (true, or a string)
//   --version            print "sdk-agent 0.9.1" and exit
//   --log=PATH           append one JSON line per thing received (and the
//                        environment at start) to PATH
//   --quota-answer       answer _vormel/quota with a quota record
//   --quota-silent       never answer _vormel/quota
//   --no-load-session    declare no loadSession in initialize
// session/load of "s-1" replays two updates before it answers.
// A prompt streams session/update notifications and ends the turn; its text
// steers it: "hold" waits for session/cancel, "exit N" exits with N mid-turn,
// "refuse" answers with an error whose message holds a line break, "ask N"
// asks N permissions at once (each logged with its outcome), "ask later"
// ends the turn and asks one a moment after.
// The agent exits when its input ends.
import { appendFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const args = process.argv.slice(2);
const flag = (name) => args.find((a) => a === name || a.startsWith(name + "="));
const value = (name) => flag(name)?.split("=").slice(1).join("=");

if (flag("--version")) {
  process.stdout.write("sdk-agent 0.9.1\n");
  process.exit(0);
}

const logPath = value("--log");
const log = (rec) => {
  if (logPath) appendFileSync(logPath, JSON.stringify(rec) + "\n");
};
log({ env: process.env });
process.stdin.on("end", () => process.exit(0));

const app = acp.agent({ name: "vormel-test-agent" });
app.onRequest(acp.methods.agent.initialize, async ({ params }) => {
  log({ got: "initialize", params });
  const meta = {};
  if (flag("--quota")) meta["vormel/quota"] = value("--quota") === "true" ? true : value("--quota");
  const res = {
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: !flag("--no-load-session"), mcpCapabilities: { http: false, sse: false }, _meta: meta },
    authMethods: flag("--auth") ? [{ id: "login", name: "Log in" }] : [],
  };
  if (flag("--agent-version")) res.agentInfo = { name: "vormel-test-agent", version: value("--agent-version") };
  return res;
});
app.onRequest(acp.methods.agent.session.new, async ({ params }) => {
  log({ got: "session/new", params });
  if (flag("--session-silent")) return new Promise(() => {});
  const code = value("--session-error");
  if (code) throw new acp.RequestError(Number(code), "refused by the test agent");
  if (!params.mcpServers || params.mcpServers.length !== 1) throw new acp.RequestError(-32602, "want one server");
  return { sessionId: "s-1" };
});
app.onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
  log({ got: "session/load", params });
  if (params.sessionId !== "s-1") throw new acp.RequestError(-32602, "no such session");
  for (const t of ["replayed one", "replayed two"]) {
    await client.notify("session/update", {
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } },
    });
  }
  return {};
});
const cancels = new Map();
app.onNotification(acp.methods.agent.session.cancel, async ({ params }) => {
  log({ got: "session/cancel", params });
  cancels.get(params.sessionId)?.();
});
app.onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
  log({ got: "session/prompt", params });
  const text = params.prompt.map((b) => b.text ?? "").join("");
  const chunk = (t) =>
    client.notify("session/update", {
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } },
    });
  await chunk("one");
  if (text === "hold") {
    await new Promise((resolve) => cancels.set(params.sessionId, resolve));
    return { stopReason: "cancelled" };
  }
  if (text.startsWith("exit ")) process.exit(Number(text.slice(5)));
  if (text === "refuse") throw new acp.RequestError(-32000, "refused\nby the agent");
  const ask = (i) =>
    client
      .request("session/request_permission", {
        sessionId: params.sessionId,
        toolCall: { toolCallId: "call-" + i, title: "write file " + i },
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "deny", name: "Deny", kind: "reject_once" },
        ],
      })
      .then((answer) => log({ got: "permission", call: i, answer }));
  if (text === "ask later") {
    setTimeout(() => ask(0), 200);
    return { stopReason: "end_turn" };
  }
  if (text.startsWith("ask ")) {
    const asks = Array.from({ length: Number(text.slice(4)) }, (_, i) => ask(i));
    await Promise.all(asks);
  }

  await chunk("two");
  return { stopReason: "end_turn" };
});
if (flag("--quota-answer") || flag("--quota-silent")) {
  app.onRequest("_vormel/quota", (p) => p, async () => {
    log({ got: "_vormel/quota" });
    if (flag("--quota-silent")) return new Promise(() => {});
    return { kind: "acp", transport: "acp", agent: "sdk", state: "ok" };
  });
}
app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
