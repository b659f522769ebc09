/*
 * Builds the kestro-cli parser with CLI11. It declares global options for the link, the device,
 * the port and the output style, then one subcommand per command, with some grouped under config,
 * queue and logo. Each option binds straight into a public field of CliCommandLine, which RunCli
 * reads after parsing. The constructor sets the exclusions and dependencies between options, so
 * conflicting sources of settings fail during parsing. Parse runs the parser, then makes the
 * checks the validators cannot (quiet with verbose, a NaN or zero wait, a device with the socket
 * link), and returns the exit code through a reference.
 */
#include "cli/CliCommandLine.h"

#include <CLI/CLI.hpp>
#include <cmath>

#include "cli/ExitCodes.h"

#ifndef KESTRO_VERSION
// Used only in the --version text, when the build defines no version of its own.
#define KESTRO_VERSION "0"
#endif

namespace kestro::cli {

namespace {

#ifdef _WIN32
// A Windows HID interface path, used only in help texts; Footer puts it in place of the Linux
// example.
constexpr const char* DEVICE_EXAMPLE =
    "\\\\?\\hid#vid_16c0&pid_06f5#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
#else
constexpr const char* DEVICE_EXAMPLE = "/dev/hidraw3";
#endif

// The help footer, written with the Linux device name. Its exit codes, defaults and sizes are
// plain text, so nothing ties them to ExitCodes.h or to the options below, and they have to be
// changed by hand together with those.
constexpr const char* FOOTER = R"(Commands and their options ('kestro-cli COMMAND --help' for more):
  devices
      the hidraw interfaces with the device's identifiers, each openable or not and why,
      and whether the bridge answers
  info [--wait SECONDS]
      link, model, hardware code, version text, storage status
  write [--wait SECONDS] --config FILE.elg
      the ExImage of a .elg file
  write [--wait SECONDS] [--text TEXT] [--font 13|20|24|32] [--big-logo FILE] [--small-logo FILE]
      the ExImage of these settings, built as the dialog's "Update ExImage" builds it
  erase [--wait SECONDS]
      erase the ExImage
  read [--wait SECONDS] [-o IMAGE.bin] [--config OUT.elg]
      the device's ExImage read back: its 41800 bytes, and the .elg file it was written from
  verify [--wait SECONDS] --config FILE.elg
  verify [--wait SECONDS] [--text TEXT] [--font SIZE] [--big-logo FILE] [--small-logo FILE]
      whether the device holds exactly the ExImage of these settings (nothing is written)
  station [--config FILE.elg | --list OWNERS.csv | --text ... --font ... --big-logo ...
          --small-logo ...] [--port P1,P2,...] [--parallel N] [--count N | --once]
          [--report FILE [--resume]] [--skip-same] [--bell]
      every device of this kind that can be opened (and the bridges on --port), each written
      with the next row of the list (or the one set of settings) as it arrives, and verified
  station --queue URL [--desk NAME] [--lease SECONDS] [--journal FILE] [--until-done] ...
      the same, with the rows taken from a queue that several desks share
  queue init|load|status|export|requeue --db URL ...
      the shared queue in a PostgreSQL database (not in the Windows build)
  config new -o FILE.elg [--text TEXT] [--font SIZE] [--big-logo FILE] [--small-logo FILE]
      a new .elg file (an existing file is replaced safely)
  config show FILE.elg
      magic, font index and size, text, each logo's length, width and height
  config check FILE.elg
      size, magic, both logos
  config block FILE.elg -o OUT.bin
      the 41800-byte block that a write would send
  logo convert PICTURE --size big|small -o FILE.bmp [--fit contain|cover|stretch]
               [--background COLOUR] [--dither fs|none]
      a logo file of the device's format made from a picture (PNG, JPEG, GIF, BMP, ...)

-o names a file, which is replaced through a temporary file and a rename, or a FIFO or a device,
which is written in place; -o - writes the bytes to standard output. --json prints the result
as JSON for devices, info, write, erase, read, verify, config show, config check and logo
convert.

--wait defaults to 10 seconds. Logos: BMP 120*120 RGB565 of exactly 28872 bytes (big) and BMP
80*80 RGB565 of exactly 12872 bytes (small), checked by length and width field.

Exit codes:
  0    success
  1    the job or erase failed (refused, read-back mismatch, link lost)
  2    usage: bad options
  3    no device within the wait
  4    a device is present but cannot be opened (the message says how to fix it)
  5    a file cannot be read or written, or is not valid
  6    queue: no database server answers at the address
  7    queue: the server refused the login
  8    queue: the database holds no queue (run queue init) or a newer one
  9    queue: this build of kestro-cli has no queue
  130  interrupted (Ctrl+C, SIGTERM, SIGHUP, SIGPIPE)

Links: with --link auto both the USB HID device (vendor 16C0, product 06F5; the last matching
hidraw interface, or the one --device names) and the bridge on 127.0.0.1:PORT are tried; the
link that reported last carries the commands.

Examples:
  kestro-cli devices
  kestro-cli info --json
  kestro-cli write --config kestro.elg
  kestro-cli write --text owner@example.org --font 20 --big-logo big.bmp --small-logo small.bmp
  kestro-cli --link hid --device /dev/hidraw3 erase
  kestro-cli config new -o kestro.elg --text owner@example.org --font 24
  kestro-cli config show kestro.elg
  kestro-cli config block kestro.elg -o eximage.bin
  kestro-cli read --config backup.elg -o backup.bin
  kestro-cli verify --config kestro.elg
  kestro-cli logo convert photo.jpg --size big -o big.bmp --fit cover
  kestro-cli write --text owner@example.org --big-logo photo.png --small-logo icon.png

Logos: a file of the device's format (BMP RGB565, 28872 bytes for the big logo, 12872 for the
small one) is taken as it is. Any other picture given to write or config new is converted with
the defaults of logo convert (contain, white background, Floyd-Steinberg), and kestro-cli says
so on standard error.

Ctrl+C (or SIGTERM, SIGHUP, SIGPIPE sent by another program) during a write or an erase stops
it at the next packet and sends the finish command; after a stop in the middle of a write the
device holds an incomplete ExImage that the next write replaces. A write whose every byte was
written and verified before the stop took effect is a success (exit 0). A signal ignored when
kestro-cli started stays ignored. When standard error is a pipe that closes, the progress stops
being printed and the job goes on.)";

// The footer with this system's way of naming a HID interface.
std::string Footer() {
    std::string text = FOOTER;
    auto replaceAll = [&text](const std::string& from, const std::string& to) {
        // The search resumes after the inserted text, so a replacement that itself contains `from`
        // is not matched again and cannot loop forever.
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    };
    replaceAll("/dev/hidraw3", DEVICE_EXAMPLE);
#ifdef _WIN32
    // This also matches the plural "hidraw interfaces", because the phrase is a prefix of it.
    replaceAll("hidraw interface", "HID interface");
#endif
    return text;
}

// Text and font go into separate strings rather than into s, so RunCli can tell from the option
// count whether each was given; the logo paths go straight into s.
void AddSettingsOptions(CLI::App* sub, SettingsOptions& s, std::string& text, std::string& font) {
    sub->add_option("--text", text, "owner text, at most 31 characters (Latin-1)");
    // The check compares strings, so "13" passes while "013" or "20.0" is refused.
    sub->add_option("--font", font, "font size: 13, 20, 24 or 32 (default 13)")
        ->check(CLI::IsMember({"13", "20", "24", "32"}));
    sub->add_option("--big-logo", s.bigLogo,
                    "big logo: BMP 120*120 RGB565, exactly 28872 bytes, taken as it is; any "
                    "other picture is converted (see logo convert)");
    sub->add_option("--small-logo", s.smallLogo,
                    "small logo: BMP 80*80 RGB565, exactly 12872 bytes, taken as it is; any "
                    "other picture is converted");
}

}  // namespace

// Every subcommand pointer and every bound field lives in this object, so the object has to
// outlive both the parse and the reading of its results.
CliCommandLine::CliCommandLine()
    : app{std::make_unique<CLI::App>(
          "kestro-cli: personalise the Kestro hand-held (owner text, font size, logos) "
          "from a terminal or a script.",
          "kestro-cli")} {
    app->set_version_flag("--version", std::string("kestro-cli ") + KESTRO_VERSION);
    app->footer(Footer());
    // Options a subcommand does not know are passed up to its parent, so global options such as
    // --json may also come after the command's name.
    app->fallthrough();
    // Exactly one top-level command is required; none or two is a parse error.
    app->require_subcommand(1);
    // Parse also reads g.link, to reject --device together with socket.
    app->add_option("--link", g.link, "auto, hid or socket: the links used (default auto)")
        ->check(CLI::IsMember({"auto", "hid", "socket"}));
    app->add_option("--device", g.device,
                    std::string("only this HID interface, e.g. ") + DEVICE_EXAMPLE);
    app->add_option("--port", g.port, "the bridge's TCP port on 127.0.0.1 (default 8987)")
        ->check(CLI::Range(1, 65535));
    app->add_flag("--json", g.json,
                  "JSON output (devices, info, write, erase, read, verify, config show, config "
                  "check and logo convert)");
    app->add_flag("-q,--quiet", g.quiet, "no progress and no result line");
    app->add_flag("-v,--verbose", g.verbose, "one line per packet on standard error");

    // Shared by info, write, erase, read and verify, all of which bind to the one waitS field;
    // this works because only one subcommand runs.
    auto addWait = [this](CLI::App* sub) {
        sub->add_option("--wait", waitS, "seconds to wait for the device (default 10)")
            ->check(CLI::Range(0.0, 86400.0));  // and more than 0, finite: see Parse
    };

    devices = app->add_subcommand(
        "devices", "list the device's HID interfaces (opened or not, and why) and the bridge");
    info = app->add_subcommand("info",
                               "show the link, model, hardware code, version and storage status");
    addWait(info);

    write = app->add_subcommand(
        "write",
        "write the ExImage (from --config, or from --text/--font/--big-logo/--small-logo)");
    addWait(write);
    CLI::Option* configOption =
        write->add_option("--config", writeConfig, "the .elg file with the settings");
    AddSettingsOptions(write, writeSettings, writeText, writeFont);
    // The exclusion holds both ways, so --config with --text fails during parsing and RunCli only
    // has to reject the case where neither was given.
    for (const char* name : {"--text", "--font", "--big-logo", "--small-logo"}) {
        configOption->excludes(write->get_option(name));
    }

    erase = app->add_subcommand("erase", "erase the ExImage in the device");
    addWait(erase);

    read = app->add_subcommand(
        "read", "read the device's ExImage back: its bytes (-o) and its settings (--config)");
    addWait(read);
    // Read takes no settings options; RunCli requires at least one of -o and --config.
    read->add_option("-o,--output", readOut,
                     "the file for the 41800 bytes as read (- for "
                     "standard output)");
    read->add_option("--config", readConfig,
                     "the .elg file of the settings the ExImage was written from");

    verify = app->add_subcommand(
        "verify", "compare the device's ExImage with the one of these settings, writing nothing");
    addWait(verify);
    CLI::Option* verifyConfigOption =
        verify->add_option("--config", verifyConfig, "the .elg file with the settings");
    AddSettingsOptions(verify, verifySettings, verifyText, verifyFont);
    for (const char* name : {"--text", "--font", "--big-logo", "--small-logo"}) {
        verifyConfigOption->excludes(verify->get_option(name));
    }

    station = app->add_subcommand(
        "station", "write many devices at one desk: each device that arrives gets the next row");
    // A reference that shortens the many bindings into stationArgs below.
    StationArgs& st = stationArgs;
    CLI::Option* stationConfig =
        station->add_option("--config", st.config, "one .elg file for every device");
    AddSettingsOptions(station, st.settings, st.text, st.font);
    CLI::Option* stationList = station->add_option(
        "--list", st.list,
        "a CSV file, one row per device; its header names the columns text, font, big_logo, "
        "small_logo (logo paths relative to the list's folder)");
    // With these loops and the line below, the three sources of station settings (one .elg file, a
    // CSV list, or direct settings) exclude one another in pairs; --queue joins them further down.
    for (const char* name : {"--text", "--font", "--big-logo", "--small-logo"}) {
        stationConfig->excludes(station->get_option(name));
        stationList->excludes(station->get_option(name));
    }
    stationConfig->excludes(stationList);
    // A comma-separated list in which each element is checked against the TCP port range; for
    // example, 8987,8988 gives two ports.
    station->add_option("--port", st.ports, "bridges on 127.0.0.1 to write, e.g. 8987,8988")
        ->delimiter(',')
        ->check(CLI::Range(1, 65535));
    // Left unset, the default is every device at once, as the help text says.
    station->add_option("--parallel", st.parallel, "at most N writes at once (default: all)")
        ->check(CLI::Range(1, 1000));
    CLI::Option* count =
        station->add_option("--count", st.count, "end after N devices (default: at Ctrl+C)")
            ->check(CLI::Range(1, 1000000));
    // --once and --count each set when the station ends, so only one of them may be given.
    station->add_flag("--once", st.once, "the devices present now, then end")->excludes(count);
    CLI::Option* report = station->add_option(
        "--report", st.report,
        "append one JSON line per finished device to FILE (flushed for each device)");
    // --resume needs both a report to read the done rows from and a list whose rows it skips.
    station->add_flag("--resume", st.resume, "skip the list rows that the report shows as done")
        ->needs(report)
        ->needs(stationList);
    station->add_flag("--skip-same", st.skipSame,
                      "read each device first and leave it alone when it holds its row already");
    station->add_flag("--bell", st.bell, "ring the terminal's bell once for each failed device");
    CLI::Option* stationQueue = station->add_option(
        "--queue", st.queue,
        "take the rows from the queue in this PostgreSQL database (a libpq connection string "
        "or postgresql:// URL), shared with other desks");
    // A queue replaces both the list and the .elg file as the source of rows, and the loop below
    // also excludes the direct settings.
    stationQueue->excludes(stationList)->excludes(stationConfig);
    for (const char* name : {"--text", "--font", "--big-logo", "--small-logo"}) {
        stationQueue->excludes(station->get_option(name));
    }
    // --desk, --lease, --journal and --until-done only mean something with a queue, so each of
    // them needs --queue.
    station->add_option("--desk", st.desk, "this desk's name in the queue (default: host name)")
        ->needs(stationQueue);
    // Whole seconds between 1 and 3600 pass; for example, 0.5 is refused by the range.
    station
        ->add_option("--lease", st.leaseS,
                     "seconds a claimed row stays this desk's without renewal; a desk that "
                     "dies gives its row back after it (default 60)")
        ->check(CLI::Range(1.0, 3600.0))
        ->needs(stationQueue);
    station
        ->add_option("--journal", st.journal,
                     "the file that keeps results until the queue's server has stored them "
                     "(default: in the desk's state folder)")
        ->needs(stationQueue);
    station
        ->add_flag("--until-done", st.untilDone,
                   "end once the queue holds no row left to do, here or at another desk")
        ->needs(stationQueue);

    config = app->add_subcommand("config", "make, show, check and pack .elg files");
    // config, queue and logo are only groups; each requires exactly one of its own subcommands, so
    // a bare "config" is a parse error.
    config->require_subcommand(1);
    configNew = config->add_subcommand("new", "write a new .elg file");
    configNew->add_option("-o,--output", newOut, "the .elg file to write")->required();
    AddSettingsOptions(configNew, newSettings, newText, newFont);
    configShow = config->add_subcommand("show", "show a .elg file's content");
    // A positional argument: "config show kestro.elg" binds kestro.elg to showFile.
    configShow->add_option("file", showFile, "the .elg file")->required();
    configCheck = config->add_subcommand("check", "check a .elg file: size, magic and both logos");
    configCheck->add_option("file", checkFile, "the .elg file")->required();
    configBlock = config->add_subcommand(
        "block", "write the 41800-byte ExImage block that a write would send");
    configBlock->add_option("file", blockFile, "the .elg file")->required();
    configBlock->add_option("-o,--output", blockOut, "the block file to write")->required();

    queue = app->add_subcommand(
        "queue", "the queue of rows that several desks share, in a PostgreSQL database");
    queue->require_subcommand(1);
    QueueArgs& q = queueArgs;
    // Every queue subcommand requires --db, and all of them bind to the one queueArgs.db, since
    // only one subcommand runs.
    const auto addDb = [&q](CLI::App* sub) {
        sub->add_option("--db", q.db,
                        "the database: a libpq connection string or postgresql:// URL (PG* "
                        "variables and ~/.pgpass apply)")
            ->required();
    };
    queueInit = queue->add_subcommand(
        "init", "create the queue's tables, or bring older ones up to date (safe to repeat)");
    addDb(queueInit);
    queueLoad = queue->add_subcommand(
        "load", "check every row of a list as the station does, then store them all (or none)");
    addDb(queueLoad);
    // Positional and required: queue load takes the list the same way station --list takes it.
    queueLoad->add_option("list", q.list, "the CSV list, as station --list takes it")->required();
    queueLoad->add_option("--batch", q.batch, "the batch's name (default: the list's file name)");
    // A value outside 1 to 100 is refused during parsing.
    queueLoad
        ->add_option("--attempts", q.attempts,
                     "failed writes after which a row stays failed (default 3)")
        ->check(CLI::Range(1, 100));
    queueStatus = queue->add_subcommand(
        "status", "rows pending, in progress, done and failed, per desk, the rate and time left");
    addDb(queueStatus);
    // RunCli installs the interrupt handlers only when this flag is set.
    queueStatus->add_flag("--watch", q.watch, "show it again every 2 s until Ctrl+C");
    queueExport =
        queue->add_subcommand("export", "one line per row with its result and every attempt");
    addDb(queueExport);
    queueRequeue =
        queue->add_subcommand("requeue", "put failed rows (or one row) back to be written");
    addDb(queueRequeue);
    CLI::Option* requeueFailed =
        queueRequeue->add_flag("--failed", q.failed, "every row that failed");
    CLI::Option* requeueRow =
        queueRequeue->add_option("--row", q.row, "the row of this list line (failed or done)")
            ->check(CLI::Range(1, 100000000));
    // --failed and --row exclude each other, and --batch only narrows --row; the case where
    // neither is given is rejected in RunCli.
    requeueFailed->excludes(requeueRow);
    queueRequeue->add_option("--batch", q.batch, "the row's batch, when several are loaded")
        ->needs(requeueRow);

    logo = app->add_subcommand("logo", "make logo files");
    logo->require_subcommand(1);
    logoConvert = logo->add_subcommand(
        "convert",
        "convert a picture (PNG, JPEG, GIF, BMP, ...) into a logo file: 120x120 (big) or 80x80 "
        "(small) RGB565");
    // The picture is positional; --size and -o are required, while --fit, --background and
    // --dither may be left out.
    logoConvert->add_option("input", convertArgs.input, "the picture")->required();
    logoConvert->add_option("--size", convertArgs.size, "big (120x120) or small (80x80)")
        ->required()
        ->check(CLI::IsMember({"big", "small"}));
    logoConvert->add_option("-o,--output", convertArgs.output, "the logo file to write")
        ->required();
    logoConvert
        ->add_option("--fit", convertArgs.fit,
                     "contain (whole picture on the background; default), cover (fills the "
                     "square, cropped) or stretch")
        ->check(CLI::IsMember({"contain", "cover", "stretch"}));
    // No validator is attached here, so the colour text is passed on as it stands.
    logoConvert->add_option("--background", convertArgs.background,
                            "colour under transparency and around a contained picture: #RRGGBB, "
                            "RRGGBB, white (default), black, red, green or blue");
    // Only the two names pass; "fs" selects error diffusion and "none" the nearest colour.
    logoConvert
        ->add_option("--dither", convertArgs.dither,
                     "fs (Floyd-Steinberg error diffusion; default) or none (nearest colour)")
        ->check(CLI::IsMember({"fs", "none"}));
}

// Defined out of line, where CLI::App is a complete type, because destroying the unique_ptr needs
// one.
CliCommandLine::~CliCommandLine() = default;

// Returns true only when a command should run, with exitCode set to 0; otherwise exitCode holds
// the code the program should exit with.
bool CliCommandLine::Parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                           int& exitCode) {
    try {
        app->parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 raises --help and --version as exceptions whose exit code is 0; app->exit prints
        // the help or the version to out and returns that code.
        if (e.get_exit_code() == 0) {
            exitCode = app->exit(e, out, err);  // --help, --version
            return false;
        }
        // Every other parse error becomes the usage code with one hint line, instead of CLI11's
        // own exit code and message layout.
        err << "kestro-cli: " << e.what() << "\nRun 'kestro-cli --help' for the options.\n";
        exitCode = EXIT_USAGE;
        return false;
    }
    // Both flags are plain booleans with no exclusion between them, so giving both is caught here,
    // after parsing.
    if (g.quiet && g.verbose) {
        err << "kestro-cli: -q and -v cannot go together\n";
        exitCode = EXIT_USAGE;
        return false;
    }
    // NaN passes every range check; 0 would be no look at all.
    if (!std::isfinite(waitS) || !(waitS > 0)) {
        // For example, --wait nan and --wait 0 both end here, while --wait 0.5 passes.
        err << "kestro-cli: --wait: the seconds to wait for the device, a number more than 0 and "
               "at most 86400 (e.g. 0.5)\n";
        exitCode = EXIT_USAGE;
        return false;
    }
    // A device name is only used by the HID link, so it is refused with --link socket and kept
    // with auto or hid.
    if (!g.device.empty() && g.link == "socket") {
        err << "kestro-cli: --device: names a HID interface; it does not go with --link socket\n";
        exitCode = EXIT_USAGE;
        return false;
    }
    // Only the success path sets exitCode here; each failure above set its own code.
    exitCode = 0;
    return true;
}

}  // namespace kestro::cli
