#pragma once

#include "models/download_status.h"

#include <QString>
#include <QtGlobal>

#include <optional>

// Short texts for byte counts, speeds and fractions, as the download rows show them.
namespace Formatters {

// "0 B" for 0 or less; otherwise the count in B, KB, MB, GB or TB (1024 apart), with one
// fraction digit below 10 in the larger units: 512 B, 1.5 KB, 10 KB, 5.0 GB.
QString bytes(qint64 count);
// bytes() followed by "/s", or the empty text for 0 or less.
QString speed(qint64 bytesPerSecond);
// The fraction clamped to 0..1, as a whole percentage without a space: 42%.
QString percent(double fraction);
// Time left as a Persian text: whole seconds under a minute, then minutes, then hours and
// minutes, each rounded up ("3 دقیقه", "1 ساعت و 5 دقیقه"); "نامشخص" when unknown or negative.
QString timeLeft(std::optional<qint64> seconds);

// What a failed row says about why: a few Persian words ("سرور در دسترس نیست"); "خطا" when the
// reason is not known (a failure from before the program started).
QString failureReason(FailureReason reason);
// When the automatic retry comes, `msLeft` from now, in whole seconds rounded up:
// "تلاش دوباره تا 10 ثانیه‌ی دیگر".
QString retryHint(qint64 msLeft);
// A path as it reads in Persian text: left to right as a whole, the separators in the path's
// order, each segment isolated in its own direction (a Persian folder name reads right to left
// inside it). The result carries the Unicode isolates; it is meant for display only.
QString displayPath(const QString& path);

} // namespace Formatters
