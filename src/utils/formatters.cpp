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
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    const int digits = (value < 10.0 && unit > 0) ? 1 : 0;
    // Halves round away from zero (1.25 KB gives 1.3 KB), like the percentages.
    const double scale = digits == 1 ? 10.0 : 1.0;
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
    return QString::number(static_cast<int>(std::round(clamped * 100.0))) + QLatin1Char('%');
}

QString timeLeft(std::optional<qint64> seconds)
{
    if (!seconds || *seconds < 0)
        return QStringLiteral("نامشخص");
    const qint64 s = *seconds;
    if (s < 60)
        return QString::number(std::max<qint64>(1, s)) + QStringLiteral(" ثانیه");
    // Rounded up: an estimate that runs out early reads worse than one that ends sooner.
    const qint64 minutes = (s + 59) / 60;
    if (minutes < 60)
        return QString::number(minutes) + QStringLiteral(" دقیقه");
    const qint64 hours = minutes / 60;
    const qint64 rest = minutes % 60;
    QString text = QString::number(hours) + QStringLiteral(" ساعت");
    if (rest > 0)
        text += QStringLiteral(" و ") + QString::number(rest) + QStringLiteral(" دقیقه");
    return text;
}

} // namespace Formatters
