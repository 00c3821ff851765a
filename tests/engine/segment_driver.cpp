// A small program for the crash tests: downloads one file with a DownloadManager, the way the
// program does, and exits when the queue is drained: 0 when the file is finished (completed, or
// found whole at its name, named by a run that was killed before it could say so), 2 otherwise.
//   engine_segment_driver <url> <save path> <connections per file>

#include "engine/download_manager.h"
#include "utils/time_source.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: engine_segment_driver <url> <save path> <connections>\n");
        return 64;
    }
    SystemTimeSource time;
    DownloadNode root(QStringLiteral("r"), QStringLiteral("course"), NodeType::folder);
    DownloadNode* node = root.appendChild(std::make_unique<DownloadNode>(
        QStringLiteral("1"), QStringLiteral("file"), NodeType::video,
        DownloadNode::Options{.url = args.at(1), .savePath = args.at(2), .status = DownloadStatus::queued}));
    DownloadManager manager(
        1, [](DownloadNode&) {}, [&] { app.exit(isFinished(node->status) ? 0 : 2); }, time);
    manager.buildQueueUnits = [&]() -> QList<QueueUnit> {
        if (node->status == DownloadStatus::queued || node->status == DownloadStatus::paused)
            return {{node}};
        return {};
    };
    manager.setConnectionsPerFile(args.at(3).toInt());
    manager.start();
    return app.exec();
}
