#!/bin/sh
# Stands in the agent's place under the web driver so a test can read how the agent ended:
# runs $FLOWS_AGENT with the driver's arguments and writes its exit status to $FLOWS_EXIT_STATUS_FILE.
"$FLOWS_AGENT" "$@"
status=$?
echo "$status" >"$FLOWS_EXIT_STATUS_FILE"
exit "$status"
