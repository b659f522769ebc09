/*
 * Picks the dialog's font families and measures a font's base units, so that the template's
 * dialog-unit coordinates can be scaled to pixels. MakeDialogFont builds the family list that
 * ForFont later measures, and the header's X, Y and Rect all scale through MulDiv with the two
 * bases.
 */
#include "app/DialogUnits.h"

#include <QFontDatabase>
#include <QFontMetrics>

namespace kestro::app {

const QStringList& CjkFallbackFaces() {
    // Built once, on the first call, and kept for the rest of the program, so the returned
    // reference stays valid.
    static const QStringList faces = {
        QStringLiteral("SimSun"),
        QStringLiteral("NSimSun"),
        QStringLiteral("WenQuanYi Micro Hei"),
        QStringLiteral("WenQuanYi Zen Hei"),
        QStringLiteral("Noto Sans CJK SC"),
        QStringLiteral("Noto Serif CJK SC"),
        QStringLiteral("AR PL UMing CN"),
        QStringLiteral("Droid Sans Fallback"),
    };
    return faces;
}

QFont MakeDialogFont(const QString& face, int points) {
    const QStringList present = QFontDatabase::families();
    QStringList families{face};
    if (!present.contains(face, Qt::CaseInsensitive)) {
        QString standIn;
        for (const QString& f : CjkFallbackFaces()) {
            if (present.contains(f, Qt::CaseInsensitive)) {
                standIn = f;
                break;
            }
        }
        if (standIn.isEmpty()) {
            // Any family that writes Simplified Chinese.
            const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
            if (!chinese.isEmpty()) {
                standIn = chinese.front();
            }
        }
        if (!standIn.isEmpty()) {
            families.append(standIn);
        }
    }
    QFont font;
    font.setFamilies(families);
    font.setPointSize(points);
    return font;
}

DialogUnits DialogUnits::ForFont(const QFont& font) {
    const QFontMetrics fm(font);
    const int letters = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The 52 letters are divided by 26, which gives twice the average width. Adding one and
    // halving then rounds it: 364 px / 26 = 14, and (14 + 1) / 2 = 7.
    const int average = (letters / 26 + 1) / 2;
    return DialogUnits(average > 0 ? average : 1, fm.height() > 0 ? fm.height() : 1);
}

int DialogUnits::MulDiv(int a, int b, int c) {
    const long long p = static_cast<long long>(a) * b;
    const long long half = c / 2;
    // The product is kept in 64 bits, and half the divisor is moved away from zero before
    // dividing. For example, 3 × 7 / 4 gives (21 + 2) / 4 = 5.
    return static_cast<int>(p >= 0 ? (p + half) / c : (p - half) / c);
}

}  // namespace kestro::app
