ferrowd_add_tests(${TEST_BINARY} syncers.pipeline "SyncerPipeline.*:SyncerLag.*:SyncerDrain.*:PipelineStream.*" syncer_pipeline)
ferrowd_add_tests(${TEST_BINARY} syncers.pipeline_threads "SyncerPipelineThreads.*" syncer_pipeline threads)
ferrowd_add_tests(${TEST_BINARY} syncers.pipeline_long_run "SyncerPipelineLongRun.*" syncer_pipeline threads)
