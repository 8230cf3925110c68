-- One realistic PostToolUse call, shaped as Claude Code sends it, posted again and again.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Claude-Session-Id"] = "5d2f8c1e-7a4b-4f0e-9c3d-2b1a0e9f8d7c"
wrk.headers["X-Claude-Project-Dir"] = "/home/dev/projects/inventory-service"
wrk.headers["X-Claude-User-Email"] = "dev@example.com"
wrk.body = [[{"session_id":"5d2f8c1e-7a4b-4f0e-9c3d-2b1a0e9f8d7c","transcript_path":"/home/dev/.claude/projects/-home-dev-projects-inventory-service/5d2f8c1e-7a4b-4f0e-9c3d-2b1a0e9f8d7c.jsonl","cwd":"/home/dev/projects/inventory-service","permission_mode":"default","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"cargo test --workspace -- --nocapture 2>&1 | tail -n 40","description":"Run the workspace tests","timeout":120000},"tool_response":{"stdout":"running 42 tests\ntest inventory::tests::reserve_stock ... ok\ntest inventory::tests::release_stock ... ok\n\ntest result: ok. 42 passed; 0 failed","stderr":"","interrupted":false,"isImage":false},"tool_use_id":"toolu_01HqZ8s9vQ3mK2xT4nB7cD5e"}]]
