# Each scenario runs three ferrowd processes against servers of its own: one entry per scenario, so
# that they run in parallel and a failure names its row. An entry counts as three of CTest's job
# slots, so that a parallel run does not starve the processes of a scenario (the nodes end
# themselves after 5 s without Main's heartbeat).
set(distributed_rows
    PlacementOfMainOnlyKeepsEveryShardLocal
    NoFaultNodesBeforeMain
    NoFaultNodesAfterMain
    Node2KilledAndRestarted
    MainKilledNodesEndOnLostHeartbeat
    SigtermToMainThenPartialResumption
    Sigusr2ToNode1EndsEveryProcess
    HubStoppedForThreeSeconds
    DroppedDoubledAndReorderedPublishes
    FirstAcknowledgementOfSerialZeroDropped
    ForgedTextsAreRefused
    HubClientWithoutPasswordIsRefused
    Node2KilledAndLeftOutOfPlacement
    Node2KilledPlacementUnchanged
    MainKilledAndRestartedAtOnce
    SighupToNode1ReachesMain)
foreach(t ${distributed_rows})
  string(TOLOWER ${t} lname)
  ferrowd_add_tests(${TEST_BINARY} distributed.${lname} "DistributedE2e.${t}" distributed)
  set_tests_properties(distributed.${lname} PROPERTIES TIMEOUT 240 PROCESSORS 3)
endforeach()
