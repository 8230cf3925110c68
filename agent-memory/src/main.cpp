/*
 * Hands the command line over and returns the result as exit status.
 */
#include "agent-memory/src/agent_memory_cli.hpp"

int main(int argc, char** argv) { return agent_memory::agent_memory_main(argc, argv); }
