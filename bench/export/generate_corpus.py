#!/usr/bin/env python3
"""Writes a corpus of realistic Claude Code session transcripts under a fake home directory.

    generate_corpus.py [--size-mb 1024] [--home /tmp/tw-export-bench/home] [--seed 7]

Layout, as Claude Code leaves it:
    <home>/.claude/projects/-home-dev-projects-<name>/<session uuid>.jsonl
    <home>/.claude/projects/-home-dev-projects-<name>/<session uuid>/subagents/agent-<id>.jsonl
    <home>/.claude/history.jsonl

Each session is a chain of user prompts, assistant answers (text, thinking, one to three tool uses),
tool results (file contents, command output, search hits) and the odd summary line, with times that
advance by seconds to hours. Tool results and answers carry most of the bytes, as in real use.
Output is deterministic for a seed.
"""

import argparse
import json
import os
import random
import uuid
from datetime import datetime, timedelta, timezone
from pathlib import Path

PROJECTS = ["tidewright", "billing-api", "web-console", "ml-pipeline", "infra", "docs-site", "mobile-app",
            "search-svc", "auth-gateway", "data-lake", "cli-tools", "design-system", "etl-jobs", "payments",
            "notifications", "reporting", "edge-proxy", "scheduler", "inventory", "chat-bot"]
MODELS = ["claude-sonnet-4-5", "claude-opus-4-5", "claude-haiku-4-5", "claude-sonnet-4-6", "claude-opus-4-6"]
PROSE = ("the function returns a value when called with the file path so error handling is needed for "
         "each test build module config parser token stream index query result we should update change "
         "because this that then also first next run check fix add remove rename move caf\u00e9 na\u00efve "
         "\u2192 \u2713 okay done let me look at how it works now").split()
CODE = ("fn let mut pub struct impl use self return if else match Some None Ok Err async await const "
        "static i64 u32 String Vec HashMap Option Result Box Arc clone into iter map filter collect "
        "def class import from print len range for while try except raise with as lambda yield "
        "function const let var export default interface type extends implements new this null").split()
SYMBOLS = ["(", ")", "{", "}", "[", "]", ";", ":", ",", ".", "=", "==", "->", "=>", "&", "*", "+", "-", "<", ">"]
FILES = ["src/main.rs", "src/lib.rs", "src/parser.rs", "src/config.rs", "tests/parser_test.rs", "README.md",
         "package.json", "src/index.ts", "src/app.tsx", "src/components/Button.tsx", "src/api/client.ts",
         "tests/app.spec.ts", "pyproject.toml", "app/models.py", "app/views.py", "tests/test_views.py",
         "Cargo.toml", "Makefile", ".github/workflows/ci.yml", "docs/design.md"]
COMMANDS = ["cargo test", "cargo build --release", "npm run lint", "npx tsc --noEmit", "pytest -q",
            "git status", "git diff", "git add -A", "git commit -m 'fix parser'", "git push", "ls -la",
            "make check", "npx vitest run", "rg -n TODO src/", "cat Cargo.toml", "docker compose up -d"]


class Writer:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def words(self, n, pool=PROSE):
        return " ".join(self.rng.choices(pool, k=n))

    def code(self, lines):
        out = []
        for _ in range(lines):
            indent = "    " * self.rng.randint(0, 3)
            toks = self.rng.choices(CODE, k=self.rng.randint(2, 9))
            toks.insert(self.rng.randint(0, len(toks)), self.rng.choice(SYMBOLS))
            out.append(indent + " ".join(toks))
        return "\n".join(out)

    def uid(self):
        return str(uuid.UUID(int=self.rng.getrandbits(128), version=4))

    def tool_use(self):
        r = self.rng.random()
        path = "/home/dev/projects/" + self.project + "/" + self.rng.choice(FILES)
        if r < 0.30:
            return "Read", {"file_path": path}, self.code(self.rng.randint(20, 250))
        if r < 0.45:
            old, new = self.code(self.rng.randint(1, 8)), self.code(self.rng.randint(1, 12))
            return "Edit", {"file_path": path, "old_string": old, "new_string": new}, \
                "The file " + path + " has been updated.\n" + self.code(self.rng.randint(5, 30))
        if r < 0.50:
            return "Write", {"file_path": path, "content": self.code(self.rng.randint(10, 120))}, \
                "File created successfully at: " + path
        if r < 0.75:
            cmd = self.rng.choice(COMMANDS)
            return "Bash", {"command": cmd, "description": self.words(5)}, self.code(self.rng.randint(2, 120))
        if r < 0.85:
            return "Grep", {"pattern": self.rng.choice(CODE), "path": "src/"}, \
                "\n".join(path + ":" + str(self.rng.randint(1, 900)) + ": " + self.words(8, CODE)
                          for _ in range(self.rng.randint(1, 40)))
        if r < 0.90:
            return "Glob", {"pattern": "**/*.rs"}, "\n".join(self.rng.choices(FILES, k=self.rng.randint(1, 20)))
        if r < 0.95:
            return "TodoWrite", {"todos": [{"content": self.words(6), "status": "pending"}
                                           for _ in range(self.rng.randint(1, 6))]}, "Todos have been modified"
        if r < 0.98:
            return "Task", {"description": self.words(4), "prompt": self.words(60)}, self.words(150)
        return "WebFetch", {"url": "https://example.com/docs", "prompt": self.words(10)}, self.words(300)

    def session(self, out, sid, project, start):
        self.project = project
        cwd = "/home/dev/projects/" + self.project
        base = {"isSidechain": False, "userType": "external", "cwd": cwd, "sessionId": sid,
                "version": "2.0.14", "gitBranch": self.rng.choice(["main", "feature/parser", "fix/ci"])}
        ts = start
        parent = None
        written = 0
        model = self.rng.choice(MODELS)

        def emit(record):
            nonlocal written
            line = json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n"
            out.write(line)
            written += len(line.encode())

        def stamp():
            return ts.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ts.microsecond // 1000)

        for _turn in range(self.rng.randint(5, 80)):
            ts += timedelta(seconds=self.rng.choice([3, 8, 20, 45, 120, 400, 3600, 20000]) * self.rng.random())
            u = self.uid()
            emit({**base, "parentUuid": parent, "type": "user", "uuid": u, "timestamp": stamp(),
                  "message": {"role": "user", "content": self.words(self.rng.randint(5, 80))}})
            parent = u
            for _step in range(self.rng.randint(1, 6)):
                ts += timedelta(seconds=1 + 30 * self.rng.random())
                a = self.uid()
                content = []
                if self.rng.random() < 0.3:
                    content.append({"type": "thinking", "thinking": self.words(self.rng.randint(20, 200)),
                                    "signature": self.uid()})
                content.append({"type": "text", "text": self.words(self.rng.randint(10, 250))})
                uses = []
                for _ in range(self.rng.choice([0, 1, 1, 1, 2, 3])):
                    name, tool_input, result = self.tool_use()
                    tid = "toolu_" + self.uid().replace("-", "")[:24]
                    content.append({"type": "tool_use", "id": tid, "name": name, "input": tool_input})
                    uses.append((tid, result))
                emit({**base, "parentUuid": parent, "type": "assistant", "uuid": a, "timestamp": stamp(),
                      "requestId": "req_" + self.uid().replace("-", "")[:24],
                      "message": {"id": "msg_" + self.uid().replace("-", "")[:24], "type": "message",
                                  "role": "assistant", "model": model, "content": content,
                                  "stop_reason": "tool_use" if uses else "end_turn", "stop_sequence": None,
                                  "usage": {"input_tokens": self.rng.randint(3, 5000),
                                            "cache_creation_input_tokens": self.rng.randint(0, 20000),
                                            "cache_read_input_tokens": self.rng.randint(0, 150000),
                                            "output_tokens": self.rng.randint(20, 4000),
                                            "service_tier": "standard"}}})
                parent = a
                if not uses:
                    break
                for tid, result in uses:
                    ts += timedelta(seconds=0.2 + 10 * self.rng.random())
                    r = self.uid()
                    error = self.rng.random() < 0.05
                    emit({**base, "parentUuid": parent, "type": "user", "uuid": r, "timestamp": stamp(),
                          "message": {"role": "user", "content": [
                              {"tool_use_id": tid, "type": "tool_result", "content": result, "is_error": error}]},
                          "toolUseResult": {"stdout": result[:2000], "stderr": "", "interrupted": False}})
                    parent = r
            if self.rng.random() < 0.02:
                emit({"type": "summary", "summary": self.words(8), "leafUuid": parent})
        return written, ts

    def subagent(self, path, sid, start):
        agent = self.uid()[:8]
        with open(path / ("agent-" + agent + ".jsonl"), "w", encoding="utf-8") as out:
            ts = start
            for _ in range(self.rng.randint(2, 20)):
                ts += timedelta(seconds=5 * self.rng.random())
                out.write(json.dumps({"type": "assistant", "uuid": self.uid(), "sessionId": sid, "agentId": agent,
                                      "isSidechain": True, "timestamp": ts.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
                                      "message": {"role": "assistant", "model": "claude-haiku-4-5",
                                                  "usage": {"input_tokens": 50, "output_tokens": 20},
                                                  "content": [{"type": "text", "text": self.words(80)}]}},
                                     ensure_ascii=False, separators=(",", ":")) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mb", type=int, default=1024, help="about this many MB of transcripts")
    parser.add_argument("--home", default="/tmp/tw-export-bench/home", help="the fake home directory")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    target = args.size_mb * 1024 * 1024
    projects = os.path.join(args.home, ".claude", "projects")
    os.makedirs(projects, exist_ok=True)
    w = Writer(args.seed)
    clock = datetime(2025, 6, 1, 8, 0, tzinfo=timezone.utc)
    total = sessions = 0
    with open(os.path.join(args.home, ".claude", "history.jsonl"), "w", encoding="utf-8") as history:
        while total < target:
            project = w.rng.choice(PROJECTS)
            sid = w.uid()
            folder = os.path.join(projects, "-home-dev-projects-" + project)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, sid + ".jsonl"), "w", encoding="utf-8") as out:
                written, end = w.session(out, sid, project, clock)
            if w.rng.random() < 0.15:
                sub = Path(folder) / sid / "subagents"
                sub.mkdir(parents=True, exist_ok=True)
                w.subagent(sub, sid, clock)
            history.write(json.dumps({"display": w.words(12), "pastedContents": {},
                                      "timestamp": int(clock.timestamp() * 1000),
                                      "project": "/home/dev/projects/" + project}) + "\n")
            clock = end + timedelta(minutes=w.rng.randint(5, 600))
            total += written
            sessions += 1
    print(f"{sessions} sessions, {total / 1048576:.0f} MB of transcripts under {projects}")


if __name__ == "__main__":
    main()
