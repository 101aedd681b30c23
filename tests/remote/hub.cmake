# Every case that counts rate-limited log lines runs in a process of its own: the limiter of a log
# site is process-wide, so an earlier case would hide the line a later one expects.
ferrowd_add_tests(${TEST_BINARY} remote.hub
                  "HubConnections.Endpoints*:HubConnections.ChannelNames*:HubConnections.HubRestart*:HubConnections.FailedHandshake*:HubSubscriberReplies.*"
                  hub)
ferrowd_add_tests(${TEST_BINARY} remote.hub_wrong_password_tcp "HubConnections.WrongPasswordOnTcpHub" hub)
ferrowd_add_tests(${TEST_BINARY} remote.hub_wrong_password_store "HubConnections.WrongPasswordOnStoreSocket" hub)
ferrowd_add_tests(${TEST_BINARY} remote.hub_stalled_setname "HubConnections.StalledSetname*" hub)
ferrowd_add_tests(${TEST_BINARY} remote.hub_blocking_one_attempt "HubConnections.BlockingPublishMakesOne*" hub)
ferrowd_add_tests(${TEST_BINARY} remote.hub_blocking_stopped "HubConnections.BlockingPublishToAStopped*" hub)
ferrowd_add_tests(${TEST_BINARY} remote.hub_without_store "HubConnections.StoreHubWithoutUseCcs*" hub)
ferrowd_add_tests(${TEST_BINARY} remote.hub_threads "HubConnectionsThreads.*" hub threads)
