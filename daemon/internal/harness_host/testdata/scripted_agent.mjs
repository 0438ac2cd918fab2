#!/usr/bin/env node
// An ACP agent of the tests that does what the SDK never does. It answers
// initialize and session/new, then, by its switch:
//   --then=close-output   closes its standard output and keeps running
//   --then=exit:N         exits with status N
//   --then=bad-line       writes a line that is not JSON-RPC
//   --updates=N:SIZE      each prompt streams N session/update lines whose
//                         text is SIZE bytes, then ends the turn
// Without a switch it ends every prompt at once. It exits when its input ends.
import { createInterface } from "node:readline";
import { closeSync } from "node:fs";

const arg = (name) => process.argv.slice(2).find((a) => a.startsWith(name + "="))?.slice(name.length + 1);
const then = arg("--then");
const [updates, size] = (arg("--updates") ?? "0:0").split(":").map(Number);
const send = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on("close", () => process.exit(0));
rl.on("line", (line) => {
  const m = JSON.parse(line);
  if (m.method === "initialize") {
    send({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: 1, agentCapabilities: { loadSession: false } } });
  } else if (m.method === "session/new") {
    send({ jsonrpc: "2.0", id: m.id, result: { sessionId: "scripted-1" } });
    if (then === "close-output") {
      process.stdout.end(() => closeSync(1));
      rl.removeAllListeners("close");
      setInterval(() => {}, 1000);
    } else if (then?.startsWith("exit:")) {
      process.stdout.end(() => process.exit(Number(then.slice(5))));
    } else if (then === "bad-line") {
      process.stdout.write("this is no json\n");
    }
  } else if (m.method === "session/prompt") {
    const text = "x".repeat(size);
    for (let i = 0; i < updates; i++) {
      send({
        jsonrpc: "2.0",
        method: "session/update",
        params: { sessionId: m.params.sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } },
      });
    }
    send({ jsonrpc: "2.0", id: m.id, result: { stopReason: "end_turn" } });
  } else if (m.id !== undefined && m.method) {
    send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "method not found" } });
  }
});
