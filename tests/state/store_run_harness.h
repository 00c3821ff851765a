#pragma once

// The store downloading into its temporary folder from a local fault-injecting server, for the
// store's tests whose transfers are real.

#include "state/store_harness.h"
#include "support/fault_http_server.h"

namespace store_test {

struct StoreRunHarness : StoreHarness
{
    explicit StoreRunHarness(std::shared_ptr<const FreeSpaceSource> disk = {}) : StoreHarness(std::move(disk))
    {
        useTempFolder();
    }

    // Serves `relative` (after "/") with `route` and returns its link.
    QString serve(const QString& relative, const Route& route)
    {
        const QString path = u'/' + t(relative);
        server.setRoute(path, route);
        return server.urlString(path);
    }

    int requestsFor(const QString& relative) const { return int(server.requestsFor(u'/' + t(relative)).size()); }
    DownloadNode* node(const QString& path) const { return findNode(*store, t(path)); }

    FaultHttpServer server;
};

} // namespace store_test
