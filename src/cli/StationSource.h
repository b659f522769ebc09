#pragma once
// Where a station's rows come from: the CSV list of one desk (StationListSource) or the queue
// shared by several desks (queue/QueueSource). Both give rows checked as a write checks its
// settings; the station asks for the next row when a device arrives and hands each outcome
// back.

#include <cstdint>
#include <string>

#include "cli/CommandSupport.h"
#include "eximage/ExImage.h"

namespace kestro::cli {

// The outcome of one device's write, as the station hands it to its source.
struct StationOutcome {
    std::string port;  // the USB port path or tcp:PORT
    std::string node;
    std::string result;  // done, failed, interrupted, same
    std::string reason;
    std::int64_t address = -1;
    double seconds = 0;
};

class StationSource {
public:
    enum class Take {
        Row,     // a row is the place's
        NoRows,  // none is left, and none will come back
        Wait,    // none can be had now (rows held elsewhere may come back, or the source is
                 // out of reach); ask again later
    };
    virtual ~StationSource() = default;

    // The next row for the place `port` (`node`): its index in `row`. For Wait, `why` says
    // why. Called by the places' threads, one at a time or at once.
    virtual Take Next(const std::string& port, const std::string& node, int& row,
                      std::string& why) = 0;
    // The settings of `row`. False with the reason.
    virtual bool ConfigOf(int row, ExImageConfig& config, std::string& why) = 0;
    virtual std::string RowName(int row) const = 0;
    virtual int Line(int row) const = 0;  // the row's line in its list
    virtual Json Fields(int row) const = 0;
    // The write of `row` has ended (the report line is the station's).
    virtual void Finish(int row, const StationOutcome& outcome) = 0;
    // What the summary adds after its counts (", 1 of 4 list rows left").
    virtual std::string Left() = 0;
    // The source's name for the view's head line (the list's file name, the queue's address
    // without its password).
    virtual std::string Name() const = 0;
    // The rows not finished yet, taken or not, as known without waiting (the view asks for it
    // at every redraw); `writingHere` writes of this station run now. -1 when not known.
    virtual long RowsLeft(int writingHere) = 0;
    // True when Next would give NoRows, known without taking a row.
    virtual bool NoneLeft() { return false; }
    // True once no row is left to take here or anywhere (for a run that ends then).
    virtual bool Drained() { return false; }
    // Ends the source's own work (the queue stores what it still holds). The station calls
    // it once every write has ended.
    virtual void Close() {}
};

}  // namespace kestro::cli
