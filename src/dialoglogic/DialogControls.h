#pragma once
// What the dialog logic does to the window: the only calls it makes on controls. Each window
// toolkit implements it over its own controls; the tests record the calls. Every call is made
// on the user-interface thread.

#include <cstdint>
#include <string>

#include "picture/RgbaImage.h"

namespace kestro::dialog {

// Colour values as the lamps keep them: red in the low byte, then green, then blue.
constexpr std::uint32_t FLAG_RED = 255;      // 0x0000FF
constexpr std::uint32_t FLAG_GREEN = 65280;  // 0x00FF00

class IDialogControls {
public:
    virtual ~IDialogControls() = default;
    virtual void EnableControl(int id, bool enable) = 0;
    // The text of an edit field or the caption of a button.
    virtual void SetControlText(int id, const std::u16string& text) = 0;
    virtual std::u16string ControlText(int id) const = 0;
    // At most `chars` UTF-16 units may be typed into the edit field `id`.
    virtual void SetTextLimit(int id, int chars) = 0;
    // The progress bar's position, 0 to 100; positions outside are clamped.
    virtual void SetProgressPos(int percent) = 0;
    // Sets a lamp's colour value and repaints it.
    virtual void SetLampColor(int id, std::uint32_t colorRef) = 0;
    // Shows `image` centred in the picture control `id`; a null image empties it.
    virtual void SetPreview(int id, const picture::RgbaImage& image) = 0;
    // Selects item `index` of the combo box `id` (its items come from the template); -1 leaves
    // it without a selection.
    virtual void SetComboSelection(int id, int index) = 0;
    virtual int ComboSelection(int id) const = 0;
    virtual void SetWindowTitle(const std::u16string& title) = 0;
};

}  // namespace kestro::dialog
