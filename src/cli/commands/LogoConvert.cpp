// logo convert: a picture turned into a logo file of the device's format.

#include "cli/commands/Commands.h"

#include <cstdio>

#include "cli/CliText.h"
#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"
#include "cli/LogoPictures.h"
#include "cli/OutputFile.h"
#include "common/ProgramArguments.h"
#include "eximage/LogoConvert.h"

namespace kestro::cli {

int CmdLogoConvert(const Globals& g, const LogoConvertArgs& a) {
    // This is checked before any argument is parsed, because a build that cannot convert pictures
    // can do nothing here. It counts as a usage error.
    if (!PictureConversionAvailable()) {
        PrintError("logo convert", PICTURES_NOT_AVAILABLE);
        return EXIT_USAGE;
    }
    // With -o -, standard output carries the logo's bytes, so a JSON report printed there would be
    // mixed into them.
    if (g.json && IsStandardOutput(a.output)) {
        PrintError("logo convert",
                   "-o - puts the logo on standard output; --json cannot go with it");
        return EXIT_USAGE;
    }
    LogoConvertOptions options;
    if (!ParseLogoFit(a.fit, options.fit) || !ParseLogoDither(a.dither, options.dither)) {
        PrintError("logo convert", "--fit must be contain, cover or stretch; --dither fs or none");
        return EXIT_USAGE;
    }
    if (!ParseLogoColour(a.background, options.background)) {
        PrintError("--background", "'" + a.background +
                                       "' is no colour: #RRGGBB, RRGGBB, or white, black, red, "
                                       "green, blue");
        return EXIT_USAGE;
    }
    // Every --size other than exactly "big" gives the small logo.
    const LogoKind kind = a.size == "big" ? LogoKind::Big : LogoKind::Small;
    const PictureLogo logo = ConvertPictureForLogo(PathFromUtf8(a.input), LogoSide(kind), options);
    // Success is judged only by length. A result that is not exactly LogoLength(kind) bytes long
    // counts as failed, and logo.reason says why.
    if (logo.file.size() != LogoLength(kind)) {
        PrintError(a.input, logo.reason);
        return EXIT_BAD_FILE;
    }
    const WriteResult written = WriteOutput(a.output, logo.file.data(), logo.file.size());
    if (!written.ok) {
        PrintError(a.output, "cannot be written: " + written.reason);
        return EXIT_BAD_FILE;
    }
    const std::string note = ConversionNote(kind, options);
    if (g.json) {
        Json j;
        j["command"] = "logo convert";
        j["input"] = a.input;
        j["output"] = a.output;
        j["size"] = a.size;
        j["side"] = LogoSide(kind);
        j["bytes"] = logo.file.size();
        j["fit"] = a.fit;
        // "#RRGGBB": Hex gives "0x" and six digits.
        std::string colour = Hex(options.background, 6);
        // For example, Hex(0x00FF80, 6) gives "0x00FF80". Setting index 1 gives "0#00FF80", and
        // substr(1) then leaves "#00FF80".
        colour[1] = '#';
        j["background"] = colour.substr(1);
        j["dither"] = a.dither;
        PrintJson(j);
    } else if (!g.quiet && !IsStandardOutput(a.output)) {
        std::printf("logo: %s written (%zu bytes): %s %s\n", a.output.c_str(), logo.file.size(),
                    a.input.c_str(), note.c_str());
    }
    return EXIT_OK;
}

}  // namespace kestro::cli
