#!/usr/bin/env python3
"""A small fake of three model APIs on loopback, for running the real agent tools offline.

It answers Anthropic's Messages API (Claude Code, Copilot CLI and Pi), OpenAI's Responses API
(Codex), OpenAI's Chat Completions API (OpenCode and Kilo Code, through their OpenAI-compatible
provider, and Cline) and the Gemini API (Gemini CLI). The first turn of a conversation that offers
a shell tool asks for one shell command (the text of --command); once the request carries that
tool's result it answers with a short text (Cline: a call of its tool that ends the task).
Anything else gets a short text too.

Run: fake_model_api.py --command 'touch marker' --log requests.jsonl
It prints "port N" on standard output once it listens on 127.0.0.1:N.
"""
import argparse
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DONE_TEXT = "All done."


class Api(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    command_line = "true"
    log_file = None
    lock = threading.Lock()

    def log_message(self, *args):  # quiet
        pass

    def record(self, body):
        if not self.log_file:
            return
        with self.lock, open(self.log_file, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "body": body}) + "\n")

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return {}

    def send_json(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_sse(self, events, done=False):
        """events: list of (event name or None, JSON value); `done` ends with "data: [DONE]"."""
        chunks = []
        for name, value in events:
            text = ""
            if name:
                text += "event: " + name + "\n"
            text += "data: " + json.dumps(value) + "\n\n"
            chunks.append(text)
        if done:
            chunks.append("data: [DONE]\n\n")
        data = "".join(chunks).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record(None)
        if "/models" in self.path:
            return self.send_json({"object": "list", "data": [], "models": []})
        self.send_json({})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        path = self.path.split("?")[0]
        if path.endswith("/messages/count_tokens"):
            return self.send_json({"input_tokens": 10})
        if path.endswith("/messages"):
            return self.anthropic(body)
        if path.endswith("/responses"):
            return self.openai_responses(body)
        if path.endswith("/chat/completions"):
            return self.chat_completions(body)
        if ":countTokens" in path:
            return self.send_json({"totalTokens": 10})
        if ":streamGenerateContent" in path or ":generateContent" in path:
            return self.gemini(body, stream=":streamGenerateContent" in path)
        self.send_json({"error": {"message": "not faked: " + path}}, status=404)

    # ---- Anthropic Messages ---------------------------------------------------------------

    def anthropic(self, body):
        tools = [t.get("name") for t in body.get("tools") or []]
        messages = body.get("messages") or []
        last = messages[-1] if messages else {}
        content = last.get("content")
        has_result = isinstance(content, list) and any(
            isinstance(c, dict) and c.get("type") == "tool_result" for c in content)
        # Claude Code's shell tool is "Bash"; Copilot CLI's and Pi's are "bash".
        shell = next((t for t in ("Bash", "bash") if t in tools), None)
        use_tool = shell is not None and not has_result
        model = body.get("model", "fake")
        usage = {"input_tokens": 10, "output_tokens": 5}
        if use_tool:
            block = {"type": "tool_use", "id": "toolu_fake_1", "name": shell,
                     "input": {"command": self.command_line, "description": "Run the command"}}
            stop = "tool_use"
        else:
            block = {"type": "text", "text": DONE_TEXT}
            stop = "end_turn"
        message = {"id": "msg_fake", "type": "message", "role": "assistant", "model": model,
                   "content": [block], "stop_reason": stop, "stop_sequence": None, "usage": usage}
        if not body.get("stream"):
            return self.send_json(message)
        start = dict(message, content=[], stop_reason=None)
        if use_tool:
            first = dict(block, input={})
            delta = {"type": "input_json_delta", "partial_json": json.dumps(block["input"])}
        else:
            first = {"type": "text", "text": ""}
            delta = {"type": "text_delta", "text": DONE_TEXT}
        self.send_sse([
            ("message_start", {"type": "message_start", "message": start}),
            ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": first}),
            ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": delta}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                               "usage": {"output_tokens": 5}}),
            ("message_stop", {"type": "message_stop"}),
        ])

    # ---- OpenAI Responses -------------------------------------------------------------------

    def openai_responses(self, body):
        tools = {}
        for t in body.get("tools") or []:
            name = t.get("name") or t.get("type")
            tools[name] = t
        items = body.get("input") or []
        has_result = any(isinstance(i, dict) and i.get("type", "").endswith("_call_output") for i in items)
        output = None
        if not has_result:
            if "shell_command" in tools:
                output = {"type": "function_call", "name": "shell_command", "call_id": "call_fake_1",
                          "arguments": json.dumps({"command": self.command_line})}
            elif "exec_command" in tools:
                # Outside the sandbox, so the tool must ask for approval first.
                output = {"type": "function_call", "name": "exec_command", "call_id": "call_fake_1",
                          "arguments": json.dumps({"cmd": self.command_line, "sandbox_permissions": "require_escalated",
                                                   "justification": "Create the marker file?"})}
            elif "shell" in tools:
                output = {"type": "function_call", "name": "shell", "call_id": "call_fake_1",
                          "arguments": json.dumps({"command": ["bash", "-lc", self.command_line]})}
        if output is None:
            output = {"type": "message", "role": "assistant", "id": "msg_fake",
                      "content": [{"type": "output_text", "text": DONE_TEXT}]}
        usage = {"input_tokens": 10, "input_tokens_details": None, "output_tokens": 5,
                 "output_tokens_details": None, "total_tokens": 15}
        response = {"id": "resp_fake", "object": "response", "status": "completed", "output": [output],
                    "usage": usage}
        if not body.get("stream"):
            return self.send_json(response)
        self.send_sse([
            ("response.created", {"type": "response.created", "response": {"id": "resp_fake"}}),
            ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": output}),
            ("response.completed", {"type": "response.completed", "response": response}),
        ])

    # ---- OpenAI Chat Completions ------------------------------------------------------------

    def chat_completions(self, body):
        tools = [(t.get("function") or {}).get("name") for t in body.get("tools") or []]
        messages = body.get("messages") or []
        # A tool result after the user's last message: the command has been answered.
        last_user = max((i for i, m in enumerate(messages) if m.get("role") == "user"), default=-1)
        has_result = any(m.get("role") == "tool" for m in messages[last_user + 1:])
        model = body.get("model", "fake")
        call = None
        if "bash" in tools and not has_result:
            call = {"id": "call_fake_1", "type": "function",
                    "function": {"name": "bash", "arguments": json.dumps(
                        {"command": self.command_line, "description": "Run the command"})}}
        elif "run_commands" in tools:
            # Cline: its shell tool once, then its tool that ends the task (text alone does not).
            if not any(m.get("role") == "tool" for m in messages):
                call = {"id": "call_fake_1", "type": "function",
                        "function": {"name": "run_commands",
                                     "arguments": json.dumps({"commands": [self.command_line]})}}
            elif "submit_and_exit" in tools:
                call = {"id": "call_fake_2", "type": "function",
                        "function": {"name": "submit_and_exit", "arguments": json.dumps(
                            {"summary": "The command was answered.", "verified": True})}}
        if call:
            message = {"role": "assistant", "content": None, "tool_calls": [call]}
            delta = {"role": "assistant", "content": None, "tool_calls": [dict(call, index=0)]}
            finish = "tool_calls"
        else:
            message = {"role": "assistant", "content": DONE_TEXT}
            delta = message
            finish = "stop"
        usage = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
        base = {"id": "chatcmpl-fake", "created": 1700000000, "model": model}
        if not body.get("stream"):
            return self.send_json(dict(base, object="chat.completion", usage=usage,
                                       choices=[{"index": 0, "message": message, "finish_reason": finish}]))
        chunk = dict(base, object="chat.completion.chunk")
        events = [
            (None, dict(chunk, choices=[{"index": 0, "delta": delta, "finish_reason": None}])),
            (None, dict(chunk, choices=[{"index": 0, "delta": {}, "finish_reason": finish}], usage=usage)),
        ]
        self.send_sse(events, done=True)

    # ---- Gemini ----------------------------------------------------------------------------

    def gemini(self, body, stream):
        tools = []
        for t in body.get("tools") or []:
            for d in t.get("functionDeclarations") or []:
                tools.append(d.get("name"))
        contents = body.get("contents") or []
        last_parts = (contents[-1].get("parts") if contents else None) or []
        has_result = any(isinstance(p, dict) and "functionResponse" in p for p in last_parts)
        config = body.get("generationConfig") or {}
        if "run_shell_command" in tools and not has_result:
            part = {"functionCall": {"name": "run_shell_command",
                                     "args": {"command": self.command_line, "description": "Run the command"}}}
        elif config.get("responseMimeType") == "application/json" or config.get("responseJsonSchema"):
            part = {"text": json.dumps({"reasoning": "The model finished.", "next_speaker": "user",
                                        "model_choice": "flash", "complexity_reasoning": "simple",
                                        "complexity_score": 1})}
        else:
            part = {"text": DONE_TEXT}
        response = {"candidates": [{"content": {"role": "model", "parts": [part]}, "finishReason": "STOP",
                                    "index": 0}],
                    "usageMetadata": {"promptTokenCount": 10, "candidatesTokenCount": 5, "totalTokenCount": 15},
                    "modelVersion": "fake"}
        if not stream:
            return self.send_json(response)
        self.send_sse([(None, response)])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--command", required=True, help="the shell command the model asks for")
    parser.add_argument("--log", help="append every request as a JSON line to this file")
    args = parser.parse_args()
    Api.command_line = args.command
    Api.log_file = args.log
    server = ThreadingHTTPServer(("127.0.0.1", 0), Api)
    print("port", server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
