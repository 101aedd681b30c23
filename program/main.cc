// Entry of the ferrowd process: prepares the process-wide libraries, builds the configuration
// record from the command line or a JSON file, applies the testing and core-dump switches and
// hands the main thread to the main manager. It sits above every module because it chooses the
// main manager. Runs on the main thread before any other exists.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ferrowd_release_info.h"
#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "managers/PeerMainMngr.h"
#include "managers/ReplicaMainMngr.h"
#include "remote/RemoteMainManager.h"
#include "remote/main_process_hub.h"
#include "runtime/config_file.h"
#include "runtime/parse_options.h"
#include "runtime/startup_switches.h"
#include "runtime/syncer_thread.h"
#include "core/source_tls.h"

const char* getReleaseInfo() {
    return "syncer_release_info git revision: " FERROWD_GIT_REVISION " build version: " FERROWD_BUILD_VERSION
           " distribution: " FERROWD_DISTRIBUTION;
}

namespace {

// A node other than "Main" of a distributed system hosts shard syncers for the main process. The
// manager's constructor runs the main loop; the process normally ends inside it.
int runRemoteNode() {
    {
        RemoteMainManager mngr;
    }
    fprintf(stderr, "Main thread done!!\n");
    return 7;
}

// Distributed mode, main process: the main manager joins the hub when it is built, publishes the
// heartbeat on every tick and stands in for the shards placed on other nodes.
void prepareMainProcessHub(const GlobalConfig* cfg) {
    if (cfg->distribution)
        main_process_hub_install();
}

int run(int argc, char** argv) {
    // Before any event base exists.
    SyncerThread::initEventLibrary();
    initOpenSSL();

    int rc;
    if (argc > 2 && strcmp(argv[1], "-f") == 0)
        rc = loadConfigFile(argv[2]);
    else
        rc = parseOptions(argc, argv);
    if (rc != 0)
        return rc;

    GlobalConfig* cfg = GlobalCTX::st_config;
    applyStartupSwitches(cfg, argc, argv);

    BLOG_INFO("%s", getReleaseInfo());
    BLOG_INFO("Creating Main SyncerMngr !!\n");
    BLOG_INFO("CCS UNIX socket path set to: %s\n", cfg->ccs_unix_sock_path.c_str());
    BLOG_INFO("BRN UNIX socket prefix set to: %s\n", cfg->brn_unix_sock_prefix.c_str());

    if (cfg->distribution && cfg->node != "Main")
        return runRemoteNode();
    BLOG_INFO("run new syncer");
    prepareMainProcessHub(cfg);
    // The manager's constructor runs the main loop; the process normally ends inside it.
    if (cfg->peerReplication) {
        PeerMainMngr mngr;
    } else {
        ReplicaMainMngr mngr;
    }
    fprintf(stderr, "Main thread done!!\n");
    return 7;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
