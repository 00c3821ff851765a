#pragma once

#include "theme/app_theme.h"

#include <QProxyStyle>

// Fusion underneath, with what a style sheet cannot do: rounded tooltips, no mnemonic
// underlines, and a ripple on every themed button as press feedback.
class VelmoraStyle final : public QProxyStyle
{
public:
    explicit VelmoraStyle(const AppTheme& theme);

    int styleHint(StyleHint hint, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

private:
    AppTheme _theme;
};
