#pragma once
// The dialog's font and the conversion of dialog units into pixels: a horizontal unit is a
// quarter of the font's average character width, a vertical unit an eighth of its height.

#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>

namespace kestro::app {

// The 9-point template font. The template's face is asked for first; when the system does not
// have it, the first CJK font present on the system stands in, so the Chinese texts render.
QFont MakeDialogFont(const QString& face, int points);

// The stand-in faces tried in order when the template's face is missing.
const QStringList& CjkFallbackFaces();

class DialogUnits {
public:
    DialogUnits(int averageCharWidth, int charHeight)
        : m_baseX(averageCharWidth), m_baseY(charHeight) {}
    // The base units of a font, measured as the dialog manager measures them: the average
    // width of the 52 Latin letters, rounded, and the font's line height.
    static DialogUnits ForFont(const QFont& font);

    int BaseX() const { return m_baseX; }
    int BaseY() const { return m_baseY; }
    int X(int dlu) const { return MulDiv(dlu, m_baseX, 4); }
    int Y(int dlu) const { return MulDiv(dlu, m_baseY, 8); }
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(w), Y(h)); }

private:
    // a * b / c rounded to the nearest integer.
    static int MulDiv(int a, int b, int c);

    int m_baseX;
    int m_baseY;
};

}  // namespace kestro::app
