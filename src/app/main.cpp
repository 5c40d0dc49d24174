/*
 * Passes the parsed command line to agent_main, which never returns.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) { brenzo::app::agent_main(brenzo::app::parse_args(argc, argv)); }
