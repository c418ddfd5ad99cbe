#pragma once
// What watches the serving threads: the log (--log, -v) and the page's feed of changes
// (--http). Installed only when one of them is asked for, so that serving without them
// costs nothing.
#include "device/options.h"
#include "device/page/change_feed.h"
#include "device/serve/observer.h"

namespace device {

class Watchers final : public Observer {
public:
    // feed: told of every write answered without an exception; nullptr without the page.
    Watchers(LogLevel log, ChangeFeed* feed) : log_(log), feed_(feed) {}

    void opened(const Connection& connection) override;
    void closed(const Connection& connection, const char* why) override;
    void request(const Connection& connection, const RequestSummary& summary) override;
    // A request that came over a serial line (named as in the announcement).
    void lineRequest(const std::string& line, const RequestSummary& summary);

private:
    void answered(const std::string& peer, const RequestSummary& summary);

    LogLevel log_;
    ChangeFeed* feed_;
};

}  // namespace device
