'use strict';
// Drives `vesperline-agent-memory mcp` with the MCP SDK's client over stdio against the fake desktop
// app: initialise, list the tools, call both, and check tool errors.
//
// Usage: node mcp_client.js <path of vesperline-agent-memory>

const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { startFakeApp } = require('./fake_app.js');

async function main() {
  const program = process.argv[2];
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'agent-memory-mcp-'));
  const app = await startFakeApp(dataDir);
  const transport = new StdioClientTransport({
    command: program,
    args: ['mcp'],
    env: { ...process.env, VESPERLINE_DATA_DIR: dataDir },
    stderr: 'pipe',
  });
  let serverStderr = '';
  transport.stderr.on('data', (d) => { serverStderr += d; });
  const client = new Client({ name: 'agent-memory-peer-test', version: '1.0.0' });
  try {
    await client.connect(transport);
    assert.deepEqual(client.getServerVersion(), { name: 'vesperline-agent-memory', version: '0.1.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.match(client.getInstructions(), /^For questions about earlier fixes/);

    await client.ping();

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['search_agent_memory', 'get_agent_memory_context']);
    assert.deepEqual(tools[1].inputSchema.required, ['generation', 'document_id', 'content_hash']);
    assert.equal(tools[0].inputSchema.additionalProperties, false);
    assert.equal(tools[0].inputSchema.properties.limit.default, 10);

    const search = await client.callTool({ name: 'search_agent_memory', arguments: { query: '  fix build', all_projects: true, limit: 3 } });
    assert.ok(!search.isError, JSON.stringify(search));
    const output = JSON.parse(search.content[0].text);
    assert.equal(output.schema_version, 'agent-memory-search-v1');
    assert.equal(output.session_groups[0].session_key, 'sess-1');
    const sent = JSON.parse(app.requests[app.requests.length - 1]);
    assert.equal(sent.input.query, '  fix build');
    assert.equal(sent.input.cursor, null);
    assert.equal(sent.token, app.token);

    const context = await client.callTool({
      name: 'get_agent_memory_context',
      arguments: { generation: 'g1', document_id: 'doc-1', content_hash: 'hash-1', project_key: '/work/p', before: 0 },
    });
    assert.ok(!context.isError, JSON.stringify(context));
    assert.equal(JSON.parse(context.content[0].text).items.length, 2);

    const refused = await client.callTool({ name: 'search_agent_memory', arguments: { query: 'error:evidence_changed', all_projects: true } });
    assert.equal(refused.isError, true);
    assert.deepEqual(JSON.parse(refused.content[0].text), {
      code: 'evidence_changed', message: 'app refused: evidence_changed', retry_after_ms: 250, schema_version: 'agent-memory-error-v1',
    });

    const requestsBefore = app.requests.length;
    const unchecked = await client.callTool({ name: 'search_agent_memory', arguments: { query: 'x' } });
    assert.equal(unchecked.isError, true);
    assert.equal(JSON.parse(unchecked.content[0].text).message, 'provide project_key or explicitly set all_projects=true');
    const unreadable = await client.callTool({ name: 'get_agent_memory_context', arguments: { generation: 'g', document_id: 'd' } });
    assert.equal(JSON.parse(unreadable.content[0].text).message, 'invalid get_agent_memory_context arguments');
    assert.equal(app.requests.length, requestsBefore, 'refused calls must not reach the app');

    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (err) => err.code === -32602);

    // The app goes away: the tool answers with the unavailable error object and the server stays up.
    await app.close();
    fs.rmSync(path.join(dataDir, 'agent-memory', 'agent-memory-endpoint-v1.json'));
    const gone = await client.callTool({ name: 'search_agent_memory', arguments: { query: 'q', all_projects: true } });
    assert.equal(gone.isError, true);
    assert.equal(JSON.parse(gone.content[0].text).code, 'service_unavailable');
    await client.ping();
  } finally {
    await client.close();
    await app.close().catch(() => {});
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
  assert.equal(serverStderr, '', 'the MCP server never writes to standard error');
  process.stdout.write('ok\n');
}

main().catch((err) => {
  process.stderr.write(`${err.stack || err}\n`);
  process.exit(1);
});
