# The drop lines of the sender checks are rate-limited per site and process: those cases run in a
# process of their own.
set(hubtransport_senders "HubTransport.SendersThatMayNotTalkAreDropped:HubTransport.MainTakesAnyNode*")
ferrowd_add_tests(${TEST_BINARY} remote.hubtransport "HubTransportNames.*:HubTransport.*:-${hubtransport_senders}"
                  hubtransport)
ferrowd_add_tests(${TEST_BINARY} remote.hubtransport_senders "${hubtransport_senders}" hubtransport)
ferrowd_add_tests(${TEST_BINARY} remote.hubtransport_exit "HubTransportExit.*" hubtransport threads)
