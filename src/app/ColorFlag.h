#pragma once
// A lamp: a caption-less push button of the template that paints itself as one solid colour,
// red (255) for absent or green (65280) for present. A click does nothing.

#include <QAbstractButton>
#include <QColor>
#include <cstdint>

#include "dialoglogic/DialogControls.h"

namespace kestro::app {

using dialog::FLAG_GREEN;
using dialog::FLAG_RED;

class CColorFlag : public QAbstractButton {
    Q_OBJECT
public:
    explicit CColorFlag(QWidget* parent = nullptr);

    std::uint32_t m_color = FLAG_RED;

    // The colour value as a Qt colour.
    static QColor ToQColor(std::uint32_t colorRef);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kestro::app
