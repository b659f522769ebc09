// config show: what a .elg file holds.

#include "cli/commands/Commands.h"

#include <cstdio>
#include <memory>
#include <string>

#include "cli/CliText.h"
#include "cli/CommandSupport.h"
#include "cli/ExitCodes.h"

namespace kestro::cli {

int CmdConfigShow(const Globals& g, const std::string& path) {
    auto config = std::make_unique<ExImageConfig>();
    CliError error;
    if (!LoadConfig(path, *config, error)) {
        return Report(error);
    }
    const std::uint8_t font = config->FontIndex();
    // The owner text is decoded once. JSON gets it converted to UTF-8, while the text output below
    // passes the same raw Latin-1 through PrintableLatin1.
    const std::string text = Latin1ToUtf8(DecodeOwnerText(*config));
    const auto logos = Logos(*config);
    if (g.json) {
        Json j;
        j["file"] = path;
        j["magic"] = Hex(config->Magic(), 8);
        j["fontIndex"] = font;
        // fontSize is null when FontSizeOf gives an empty string for the index; otherwise that
        // string is parsed as a number.
        j["fontSize"] =
            FontSizeOf(font).empty() ? Json(nullptr) : Json(std::stoi(FontSizeOf(font)));
        j["text"] = text;
        for (const LogoReport& l : logos) {
            Json e;
            // A logo is absent when its area is all zero. Its length comes from its kind alone, so
            // it is given even when the logo is absent.
            e["present"] = !l.fields.empty;
            e["length"] = LogoLength(l.kind);
            e["width"] = l.fields.width;
            e["height"] = l.fields.height;
            j[l.name] = e;
        }
        PrintJson(j);
        return EXIT_OK;
    }
    std::printf("file:        %s\n", path.c_str());
    std::printf("magic:       %s\n", Hex(config->Magic(), 8).c_str());
    std::printf("font:        index %u, size %s\n", static_cast<unsigned>(font),
                FontSizeOf(font).empty() ? "none" : FontSizeOf(font).c_str());
    std::printf("text:        \"%s\"\n", PrintableLatin1(DecodeOwnerText(*config)).c_str());
    for (const LogoReport& l : logos) {
        // An absent logo still shows the byte length of its area, from LogoLength.
        if (l.fields.empty) {
            std::printf("%s logo:%s none (area all zero, %zu bytes)\n", LogoName(l.kind),
                        l.kind == LogoKind::Big ? "   " : " ", LogoLength(l.kind));
        } else {
            std::printf("%s logo:%s %zu bytes, width %u, height %d\n", LogoName(l.kind),
                        l.kind == LogoKind::Big ? "   " : " ", LogoLength(l.kind), l.fields.width,
                        static_cast<int>(l.fields.height));
        }
    }
    // Logo widths are shown but not tested, so this returns EXIT_OK even for a logo that config
    // check would refuse.
    return EXIT_OK;
}

}  // namespace kestro::cli
