/*
 * Checks how a tree of download nodes sums up its files. Small trees are built in memory, and a
 * folder's status and progress are compared with values worked out from the files below it, at the
 * root and partly at the sub-folder. Further tests cover the order in which files and ancestors
 * are listed, references that notice a node's end, and the conversion of statuses and types to
 * names and back. Parents own their children, so the raw pointers used here are valid only while
 * the tree, or a child taken out of it, is alive.
 */
#include "models/download_node.h"

#include <QTest>

namespace {

using S = DownloadStatus;

// Zero bytes are the default, so a row names sizes only where they matter to the expected result.
struct FileSpec
{
    S status;
    qint64 received = 0;
    qint64 total = 0;
};

// A root with one sub-folder holding the given files.
std::unique_ptr<DownloadNode> makeFolder(const QList<FileSpec>& files, NodeType fileType = NodeType::video)
{
    auto root = std::make_unique<DownloadNode>(QStringLiteral("0"), QStringLiteral("1-course-TAG"), NodeType::folder);
    // appendChild() takes ownership and returns a plain pointer to the child, which stays usable
    // because root outlives it here.
    DownloadNode* sub = root->appendChild(std::make_unique<DownloadNode>(
        QStringLiteral("1"), QStringLiteral("sub"), NodeType::folder, DownloadNode::Options{.isExpanded = false}));
    // Ids 0 and 1 belong to the two folders, so the files count from 2.
    int i = 2;
    for (const FileSpec& f : files) {
        sub->appendChild(std::make_unique<DownloadNode>(
            QString::number(i), QStringLiteral("f%1").arg(i), fileType,
            DownloadNode::Options{.url = QStringLiteral("http://h/x"),
                                  .savePath = QStringLiteral("/tmp/x"),
                                  .status = f.status,
                                  .totalBytes = f.total,
                                  .receivedBytes = f.received}));
        ++i;
    }
    return root;
}

} // namespace

// Makes the list known to Qt's type system, so it can be a column of test data.
Q_DECLARE_METATYPE(QList<FileSpec>)

class TestDownloadNode : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aggregate_data()
    {
        QTest::addColumn<QList<FileSpec>>("files");
        QTest::addColumn<S>("status");
        QTest::addColumn<double>("progress");

        QTest::newRow("no files") << QList<FileSpec>{} << S::queued << 0.0;
        // One completed file among existing ones makes the folder completed; only existing files
        // alone give existing, as the next row shows.
        QTest::newRow("completed + existing") << QList<FileSpec>{{S::completed}, {S::existing}} << S::completed << 1.0;
        QTest::newRow("all existing") << QList<FileSpec>{{S::existing}, {S::existing}} << S::existing << 1.0;
        // Progress is the mean over the files: the error gives 0 and the download 50/100, so (0 +
        // 0.5) / 2 = 0.25.
        QTest::newRow("error outranks downloading")
            << QList<FileSpec>{{S::error}, {S::downloading, 50, 100}} << S::error << 0.25;
        QTest::newRow("error outranks completed") << QList<FileSpec>{{S::completed}, {S::error}} << S::error << 0.5;
        // The paused file's 50 of 100 bytes add nothing here: byte counts turn into progress only
        // for a downloading file.
        QTest::newRow("downloading + paused") << QList<FileSpec>{{S::paused, 50, 100}, {S::downloading}} << S::downloading << 0.0;
        QTest::newRow("paused + queued") << QList<FileSpec>{{S::queued}, {S::paused}} << S::paused << 0.0;
        QTest::newRow("all queued") << QList<FileSpec>{{S::queued}, {S::queued}} << S::queued << 0.0;
        // (1 + 50/200) / 2 = 0.625. Each file weighs the same, whatever its size.
        QTest::newRow("completed + downloading 50/200")
            << QList<FileSpec>{{S::completed}, {S::downloading, 50, 200}} << S::downloading << 0.625;
        // 300/200 would be 1.5; the share is capped at 1.
        QTest::newRow("downloading beyond its size counts as whole")
            << QList<FileSpec>{{S::downloading, 300, 200}} << S::downloading << 1.0;
        // A total of 0 must not be divided by, so this file gives 0 and the mean is (0 + 1) / 2 =
        // 0.5.
        QTest::newRow("downloading without a size counts as nothing")
            << QList<FileSpec>{{S::downloading, 300, 0}, {S::completed}} << S::downloading << 0.5;
    }

    void aggregate()
    {
        QFETCH(QList<FileSpec>, files);
        QFETCH(S, status);
        QFETCH(double, progress);
        auto root = makeFolder(files);
        QCOMPARE(root->aggregateStatus(), status);
        QCOMPARE(root->aggregateProgress(), progress);
        // The sub-folder sees the same files.
        QCOMPARE(root->children.front()->aggregateStatus(), status);
    }

    void folderOfOnlySubtitles_subtitlesDecide()
    {
        // Both subtitles count when the folder holds nothing else: one done and one queued give
        // queued and (1 + 0) / 2.
        auto root = makeFolder({{S::completed}, {S::queued}}, NodeType::subtitle);
        QCOMPARE(root->allFiles().size(), 2);
        QCOMPARE(root->aggregateStatus(), S::queued);
        QCOMPARE(root->aggregateProgress(), 0.5);
    }

    void fileAggregates_areItsOwn()
    {
        // A file answers for itself: 50/200 = 0.25, it is its own only entry in allFiles(), and
        // without a parent it has no ancestors.
        DownloadNode file(QStringLiteral("9"), QStringLiteral("a.mp4"), NodeType::video,
                          {.status = S::downloading, .totalBytes = 200, .receivedBytes = 50});
        QVERIFY(file.isFile());
        QCOMPARE(file.aggregateStatus(), S::downloading);
        QCOMPARE(file.aggregateProgress(), 0.25);
        QCOMPARE(file.allFiles(), QList<DownloadNode*>{&file});
        QVERIFY(file.ancestors().isEmpty());
    }

    void emptySubfolders_queuedAndZero()
    {
        DownloadNode root(QStringLiteral("0"), QStringLiteral("c"), NodeType::folder);
        // The second call is made on the node the first one returns, so b lies inside a. Nested
        // folders without files must not cause a division by zero files.
        root.appendChild(std::make_unique<DownloadNode>(QStringLiteral("1"), QStringLiteral("a"), NodeType::folder))
            ->appendChild(std::make_unique<DownloadNode>(QStringLiteral("2"), QStringLiteral("b"), NodeType::folder));
        QVERIFY(root.allFiles().isEmpty());
        QCOMPARE(root.aggregateStatus(), S::queued);
        QCOMPARE(root.aggregateProgress(), 0.0);
    }

    void allFilesAndAncestors_followTreeOrder()
    {
        DownloadNode root(QStringLiteral("0"), QStringLiteral("c"), NodeType::folder);
        DownloadNode* a = root.appendChild(std::make_unique<DownloadNode>(QStringLiteral("1"), QStringLiteral("a"), NodeType::folder));
        DownloadNode* f1 = a->appendChild(std::make_unique<DownloadNode>(QStringLiteral("2"), QStringLiteral("1.mp4"), NodeType::video));
        DownloadNode* f2 = root.appendChild(std::make_unique<DownloadNode>(QStringLiteral("3"), QStringLiteral("2.srt"), NodeType::subtitle));
        // Appended last but listed before f2: the walk goes through the whole of a before the
        // root's next child. Ancestors run from the nearest folder up to the root.
        DownloadNode* f3 = a->appendChild(std::make_unique<DownloadNode>(QStringLiteral("4"), QStringLiteral("3.zip"), NodeType::other));
        QCOMPARE(root.allFiles(), (QList<DownloadNode*>{f1, f3, f2}));
        QCOMPARE(f1->ancestors(), (QList<DownloadNode*>{a, &root}));
        QCOMPARE(f1->parent, a);
    }

    void nodeRef_knowsWhenNodeIsGone()
    {
        auto root = makeFolder({{S::queued}});
        DownloadNode* sub = root->children.front().get();
        NodeRef ref = sub->children.front()->ref();
        QVERIFY(ref.get() != nullptr);
        // Ownership moves from the sub-folder to taken, so the node is out of the tree but alive
        // and the reference still finds it. Only destroying it clears the reference.
        auto taken = sub->takeChild(ref.get());
        QVERIFY(taken);
        QVERIFY(sub->children.empty());
        QVERIFY(ref.get() != nullptr);
        taken.reset();
        QVERIFY(ref.get() == nullptr);
    }

    void statusNames_roundTrip()
    {
        for (S s : {S::queued, S::downloading, S::paused, S::completed, S::existing, S::error})
            QCOMPARE(downloadStatusFromName(downloadStatusName(s)), s);
        for (NodeType t : {NodeType::folder, NodeType::video, NodeType::subtitle, NodeType::other})
            QCOMPARE(nodeTypeFromName(nodeTypeName(t)), t);
        // The lookup is exact: a capital letter is enough to give no value instead of a status.
        QCOMPARE(downloadStatusFromName(u"Queued"), std::nullopt);
        QCOMPARE(nodeTypeFromName(u""), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestDownloadNode)
#include "tst_download_node.moc"
