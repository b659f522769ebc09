/*
 * Paints the lamp as one solid fill of m_color through ToQColor; strong focus lets the keyboard
 * reach it.
 */
#include "app/ColorFlag.h"

#include <QPainter>

namespace kestro::app {

CColorFlag::CColorFlag(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
}

// The low byte is red, then green, then blue: 65280 (0xFF00) gives green 255.
QColor CColorFlag::ToQColor(std::uint32_t colorRef) {
    return QColor(static_cast<int>(colorRef & 0xFF), static_cast<int>((colorRef >> 8) & 0xFF),
                  static_cast<int>((colorRef >> 16) & 0xFF));
}

void CColorFlag::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), ToQColor(m_color));
}

}  // namespace kestro::app
