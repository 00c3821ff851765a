// Desktop notifications on a private session bus with a notification server of our own: the body
// a markup-reading server renders shows course names exactly as they are.
#include "app/system_notifier.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTextDocumentFragment>
#include <QVariantMap>

namespace {

// Records what it is asked to show, as a freedesktop notification server.
class FakeNotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Only the two texts the test compares are kept; the other arguments of Notify are dropped.
    struct Shown
    {
        QString summary;
        QString body;
    };
    QList<Shown> shown;

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout)
    {
        Q_UNUSED(appName);
        Q_UNUSED(replacesId);
        Q_UNUSED(appIcon);
        Q_UNUSED(actions);
        Q_UNUSED(hints);
        Q_UNUSED(timeout);
        shown.append({summary, body});
        // The append comes first, so ids start at 1: the first call after a clear returns 1, the
        // next 2. Zero never goes out as an id.
        return uint(shown.size());
    }
    // Announcing "body-markup" tells a client that the body is read as markup, so special
    // characters in a name have to arrive escaped.
    QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("body-markup")}; }
};

} // namespace

class TestSystemNotifier : public QObject
{
    Q_OBJECT

private:
    QProcess _bus;
    FakeNotificationServer _server;
    // Set only at the end of initTestCase, so a test can tell that the bus and the server are both
    // up.
    bool _ready = false;

private Q_SLOTS:
    void initTestCase()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            QSKIP("dbus-daemon is not installed");
        // A session bus of this test alone, before anything asks for the session bus.
        _bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(_bus.waitForStarted(10000));
        // The daemon prints its address on descriptor 1, its standard output, once it has set up
        // its socket. Waiting for a whole line avoids reading half an address.
        QTRY_VERIFY_WITH_TIMEOUT(_bus.canReadLine(), 10000);
        const QByteArray address = _bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        // This has to come before the first use of sessionBus(): Qt opens that connection once and
        // keeps it, so a later change of the variable would have no effect.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        // The server gets a named connection of its own, apart from the shared session connection.
        // The object is registered before the service name, so whoever sees the name also finds
        // the object.
        QDBusConnection server = QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("server"));
        QVERIFY(server.isConnected());
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &_server,
                                      QDBusConnection::ExportAllSlots));
        QVERIFY(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        _ready = true;
    }

    void cleanupTestCase()
    {
        if (_bus.state() != QProcess::NotRunning) {
            _bus.kill();
            _bus.waitForFinished();
        }
    }

    void bodyShowsNamesAsTheyAre_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("tags in a course name?") << QStringLiteral("دوره «<b>CSS</b> و <i>HTML</i>» تمام شد");
        QTest::newRow("ampersand?") << QStringLiteral("R&D و Q&A دانلود شد");
        // The entities are part of the name here and must be seen as typed: "&amp;" has to travel
        // as "&amp;amp;", so that one decoding gives "&amp;" back.
        QTest::newRow("an entity written out?") << QStringLiteral("دوره a &amp; b &lt;x&gt; تمام شد");
        QTest::newRow("angle brackets alone?") << QStringLiteral("1 < 2 > 0");
        QTest::newRow("a link?") << QStringLiteral("<a href=\"https://example.invalid/\">click</a>");
        QTest::newRow("plain Persian") << QStringLiteral("دوره «مبانی وب» کامل دانلود شد");
    }

    void bodyShowsNamesAsTheyAre()
    {
        QFETCH(QString, message);
        QVERIFY(_ready);
        const QString title = QStringLiteral("دانلود دوره <تمام> شد");
        // One server object serves all rows, so the last row's record must go before the size is
        // compared with 1.
        _server.shown.clear();
        SystemNotifier notifier;
        notifier.notify(title, message);
        // The server lives in this thread, so the call reaches it only while the event loop runs,
        // which the waiting macro sees to.
        QTRY_COMPARE_WITH_TIMEOUT(_server.shown.size(), 1, 10000);
        // A server that reads the body as markup shows the text itself; the summary is plain.
        const QString body = _server.shown.at(0).body;
        // Reading the body as HTML undoes one level of escaping: "R&amp;D" becomes "R&D", equal to
        // the message. A body sent raw would lose its tags here and differ.
        QCOMPARE(QTextDocumentFragment::fromHtml(body).toPlainText(), message);
        QVERIFY(!body.contains(QLatin1Char('<')));
        QVERIFY(!body.contains(QLatin1Char('>')));
        QCOMPARE(_server.shown.at(0).summary, title);
    }
};

QTEST_MAIN(TestSystemNotifier)
#include "tst_system_notifier.moc"
