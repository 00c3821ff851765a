/*
 * Turns numbers, failure reasons and paths into text for display. Each function works from its
 * arguments alone and keeps nothing between calls, so the order of calls does not matter. Input
 * outside the useful range gets a fallback text instead of an error, and numbers are rounded here
 * before they are formatted.
 */
#include "utils/formatters.h"

#include <algorithm>
#include <cmath>

namespace Formatters {

QString bytes(qint64 count)
{
    if (count <= 0)
        return QStringLiteral("0 B");
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(count);
    int unit = 0;
    // Stops at the last unit, so larger counts just grow in TB. 1536 bytes take one step and
    // become 1.5 with unit 1.
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    const int digits = (value < 10.0 && unit > 0) ? 1 : 0;
    // Halves round away from zero (1.25 KB gives 1.3 KB), like the percentages.
    const double scale = digits == 1 ? 10.0 : 1.0;
    // 1280 bytes are 1.25 KB: scaled to 12.5, rounded to 13, shown as 1.3. Rounding first leaves
    // no half for number() to decide.
    const double rounded = std::round(value * scale) / scale;
    return QString::number(rounded, 'f', digits) + QLatin1Char(' ')
           + QLatin1String(units[unit]);
}

QString speed(qint64 bytesPerSecond)
{
    if (bytesPerSecond <= 0)
        return QString();
    return bytes(bytesPerSecond) + QStringLiteral("/s");
}

QString percent(double fraction)
{
    // NaN counts as nothing done.
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    // NaN has to be gone by here, because converting it to int is undefined. 0.424 gives 42%, and
    // 0.996 already gives 100%.
    return QString::number(static_cast<int>(std::round(clamped * 100.0))) + QLatin1Char('%');
}

QString timeLeft(std::optional<qint64> seconds)
{
    if (!seconds || *seconds < 0)
        return QStringLiteral("نامشخص");
    const qint64 s = *seconds;
    // Zero seconds still read as 1, so a running transfer does not claim to be finished.
    if (s < 60)
        return QString::number(std::max<qint64>(1, s)) + QStringLiteral(" ثانیه");
    // Rounded up: an estimate that runs out early reads worse than one that ends sooner.
    const qint64 minutes = (s + 59) / 60;
    if (minutes < 60)
        return QString::number(minutes) + QStringLiteral(" دقیقه");
    // Hours come from the rounded minutes, so the rest stays below 60: 3541 seconds round to 60
    // minutes and read as 1 hour, 3601 round to 61 and read as 1 hour and 1 minute.
    const qint64 hours = minutes / 60;
    const qint64 rest = minutes % 60;
    QString text = QString::number(hours) + QStringLiteral(" ساعت");
    if (rest > 0)
        text += QStringLiteral(" و ") + QString::number(rest) + QStringLiteral(" دقیقه");
    return text;
}

QString failureReason(FailureReason reason)
{
    // There is no default label, so compilers that check enum switches can point out a reason
    // added without a text.
    switch (reason) {
    case FailureReason::none: return QStringLiteral("خطا");
    case FailureReason::unreachable: return QStringLiteral("سرور در دسترس نیست");
    case FailureReason::hostNotFound: return QStringLiteral("نشانی سرور پیدا نشد");
    case FailureReason::connectionLost: return QStringLiteral("اتصال قطع شد");
    case FailureReason::timedOut: return QStringLiteral("سرور پاسخ نداد");
    case FailureReason::notFound: return QStringLiteral("فایل روی سرور پیدا نشد");
    case FailureReason::serverError: return QStringLiteral("خطای سرور");
    case FailureReason::httpError: return QStringLiteral("پاسخ نامعتبر از سرور");
    case FailureReason::linkExpired: return QStringLiteral("لینک منقضی شده است");
    case FailureReason::folderNotWritable: return QStringLiteral("پوشه قابل نوشتن نیست");
    case FailureReason::diskFull: return QStringLiteral("فضای دیسک پر است");
    case FailureReason::notEnoughSpace: return QStringLiteral("فضای دیسک کافی نیست");
    case FailureReason::fileError: return QStringLiteral("نوشتن فایل ممکن نشد");
    case FailureReason::certificate: return QStringLiteral("گواهی امنیتی سرور معتبر نیست");
    case FailureReason::secureConnection: return QStringLiteral("اتصال امن برقرار نشد");
    case FailureReason::redirectRefused: return QStringLiteral("تغییر مسیر ناامن رد شد");
    case FailureReason::badLink: return QStringLiteral("لینک نامعتبر است");
    case FailureReason::badAnswer: return QStringLiteral("پاسخ سرور با فایل نیمه‌کاره جور نیست");
    case FailureReason::unreadableEncoding: return QStringLiteral("پاسخ فشرده‌ی سرور خوانا نیست");
    }
    return QStringLiteral("خطا");
}

QString retryHint(qint64 msLeft)
{
    // 9001 ms give 10 seconds; a moment that is due or already past gives 1.
    const qint64 seconds = std::max<qint64>(1, (msLeft + 999) / 1000);
    return QStringLiteral("تلاش دوباره تا ") + QString::number(seconds) + QStringLiteral(" ثانیه‌ی دیگر");
}

QString displayPath(const QString& path)
{
    constexpr QChar lri(0x2066);
    constexpr QChar fsi(0x2068);
    constexpr QChar pdi(0x2069);
    QString out;
    out.reserve(path.size() + 16);
    out += lri;
    qsizetype from = 0;
    // The bound includes path.size() because the last segment has no slash after it: there `slash`
    // becomes the size and `from` ends one past it.
    while (from <= path.size()) {
        qsizetype slash = path.indexOf(u'/', from);
        if (slash < 0)
            slash = path.size();
        // Empty segments, from a leading, doubled or trailing slash, get no isolate, but their
        // slashes are kept.
        if (slash > from)
            out += fsi + path.mid(from, slash - from) + pdi;
        if (slash < path.size())
            out += u'/';
        from = slash + 1;
    }
    out += pdi;
    return out;
}

} // namespace Formatters
