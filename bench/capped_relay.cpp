// The test suite's rate-capped relay as a program of its own, so that any client (engine_bench,
// curl) can be timed through the same per-connection cap:
//
//   capped_relay TARGET_PORT BYTES_PER_S
//
// Listens on a free port of 127.0.0.1, prints "port <n>" once it does, and relays every
// connection to 127.0.0.1:TARGET_PORT, capping what each one receives from the server at
// BYTES_PER_S, as shaping gateways do. Runs until killed.

#include "support/rate_capped_relay.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool portOk = false;
    bool rateOk = false;
    const uint port = args.size() == 3 ? args.at(1).toUInt(&portOk) : 0;
    const qint64 rate = args.size() == 3 ? args.at(2).toLongLong(&rateOk) : 0;
    if (!portOk || !rateOk || port == 0 || port > 65535 || rate <= 0) {
        std::fputs("usage: capped_relay TARGET_PORT BYTES_PER_S\n", stderr);
        return 2;
    }
    RateCappedRelay relay(quint16(port), rate);
    if (!relay.listen()) {
        std::fputs("capped_relay: cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    std::printf("port %u\n", unsigned(relay.port()));
    std::fflush(stdout);
    return app.exec();
}
