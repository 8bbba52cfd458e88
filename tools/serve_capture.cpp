// zelcap serve, the capture side: the capture loop, and the measures it
// publishes with each frame, taken with the library's own rules.
#include "tools/serve_capture.h"

#include "platform/host.h"
#include "tools/zelcap.h"

#include "imaging/frame_rules.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace zelcap {

using zel::host::nowMs;
using zel::host::removeFile;
using zel::host::stopRequested;

namespace rules = zel::rules;

namespace {

using std::chrono::milliseconds;

// Runs one loop that serves waiting commands, makes sure capture is started, then grabs a frame,
// measures it and publishes it. Failures and changed settings go out the same way, as states
// without pixels. Each state's metadata is begun by captureOne() or publishStatus() as an open
// JSON object, and publish() adds the common members and closes it. The members carry no lock, so
// all but the constructor must stay on the capturing thread; other threads reach it through the
// mailbox, the board and the atomic viewer count.
constexpr size_t kRecentFailures = 5; // failed calls listed on the page
constexpr int kFrameBytes = ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT;

// The library's texture measure of a grabbed frame, taken from the raw
// frame. The raw frame is oriented; the filter is symmetric, so only the row
// order of a flip matters.
uint32_t textureMeasure(const uint8_t* raw, uint16_t orientation)
{
    // Row y of the library's order lies at ZEL_FRAME_HEIGHT - 1 - y when the rows are reversed, so
    // that the same rows are sampled whatever the orientation.
    const bool rowsReversed = orientation == ZEL_ORIENT_FLIP || orientation == ZEL_ORIENT_ROTATE180;
    const rules::TextureRows plan = rules::textureRows(ZEL_FRAME_WIDTH, ZEL_FRAME_HEIGHT);
    uint32_t best = 0;
    for (uint32_t i = 0; i < plan.rows; ++i) {
        const uint32_t y = plan.first + i * plan.step;
        const uint8_t* row = raw + static_cast<size_t>(rowsReversed ? ZEL_FRAME_HEIGHT - 1 - y : y) * ZEL_FRAME_WIDTH;
        const uint32_t variance = rules::textureRowVariance(row, ZEL_FRAME_WIDTH);
        // The measure is the highest variance among the sampled rows, not their average: one
        // textured row is enough.
        if (variance > best) best = variance;
    }
    return best;
}

// The library answers its blank verdict in the raw frame: a frame judged
// blank comes back white, raw frame included. A frame that passed the test
// measures at least the lowest threshold, which a frame of one level (0)
// never reaches; so with the test on, a white raw frame means blank, and
// only a white one does.
static_assert(rules::blankThreshold(UINT16_MAX) > 0, "a frame of one level must count as blank");

bool allWhite(const uint8_t* pixels, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (pixels[i] != rules::kWhite) return false;
    }
    return true;
}

// The histogram and the black and white points of one frame, read from the
// library's histogram dump: the count column, and the contrast column, which
// is 0 up to the black point and white from the white point to the white level.
struct HistogramReading {
    // valid means that all 256 rows were read; without it the counts may be partly filled and must
    // not be used. hasPoints is set only if the points were asked for as well.
    bool valid = false, hasPoints = false;
    uint32_t counts[256] = {};
    int black = 0, white = rules::kWhite;
};

// Reads the dump and deletes it, so that a later dump that fails to be written cannot be mistaken
// for this one. A file that is missing or cut short gives a reading that is not valid.
HistogramReading readDump(const std::string& path, bool wantPoints)
{
    HistogramReading r;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return r;
    char line[256];
    unsigned contrast[256] = {};
    // Skips the heading line.
    bool ok = std::fgets(line, sizeof(line), f) != nullptr;
    for (int level = 0; level < 256 && ok; ++level) {
        unsigned include = 0, count = 0, integ = 0, palette = 0;
        // All five columns must parse; those not kept are read only to reach the next one.
        ok = std::fscanf(f, "%u %u %u %u %u", &include, &count, &integ, &palette, &contrast[level]) == 5;
        r.counts[level] = count;
    }
    std::fclose(f);
    removeFile(path);
    if (!ok) return r;
    r.valid = true;
    if (wantPoints) {
        // The last level of the leading run of zeros: with contrast 0 up to level 40 and 3 at
        // level 41, black is 40. If no level rises above 0, it ends at kWhite.
        int black = 0;
        while (black < rules::kWhite && contrast[black + 1] == 0) ++black;
        // The same walk from the other end: if levels 200 and up are white and 199 is not, white
        // is 200.
        int white = rules::kWhite;
        while (white > 0 && contrast[white - 1] == rules::kWhite) --white;
        r.black = black;
        r.white = white;
        r.hasPoints = true;
    }
    return r;
}

} // namespace

void RateMeter::tick(double nowMs)
{
    _times.push_back(nowMs);
    while (!_times.empty() && nowMs - _times.front() > 2000.0) _times.pop_front();
}

double RateMeter::rate(double nowMs) const
{
    // Ticks are trimmed only when a new one arrives, so a stall has to be noticed here: two
    // seconds after the last tick the rate reads 0.
    if (_times.size() < 2 || nowMs - _times.back() > 2000.0) return 0.0;
    // Counts the intervals, not the ticks: four ticks at 0, 100, 200 and 300 ms make 3 intervals
    // in 300 ms, so 10 frames per second.
    return 1000.0 * static_cast<double>(_times.size() - 1) / (_times.back() - _times.front());
}

LiveCapture::LiveCapture(FrameBoard& board, Mailbox& mailbox, const std::atomic<int>& forensicViewers,
                         std::string dumpFolder, bool canSave)
    : _board(board), _mailbox(mailbox), _forensicViewers(forensicViewers), _dumpPath(dumpFolder + "/histogram.txt"),
      _canSave(canSave)
{
}

void LiveCapture::run()
{
    // Must come before the first capture, since it sizes the buffer that captureOne() captures
    // into. The status after it gives viewers something to show before any frame.
    readSettings();
    publishStatus();
    while (!stopRequested()) {
        serveCommands();
        // Also true after a command whose restart failed, so the start is tried again here, every
        // half second, until it succeeds.
        if (!_running) {
            _lastCall = "ZelStartCapture";
            _lastStatus = ZelStartCapture(0);
            _running = _lastStatus == ZEL_OK;
            if (!_running) {
                noteFailure();
                publishStatus();
                std::this_thread::sleep_for(milliseconds(500));
                continue;
            }
        }
        captureOne();
    }
    if (_running) ZelStopCapture();
    _running = false;
}

void LiveCapture::readSettings()
{
    // Starts from the current values because blankTest and stableWait are kept only here; the
    // library is not asked for them.
    Settings s = _settings;
    ZelGetMode(&s.mode);
    ZelGetOrientation(&s.orientation);
    ZelGetConfig(&s.config[0], &s.config[1], &s.config[2]);
    ZelGetImageDimensions(&s.width, &s.height);
    if (ZelGetResolution(ZEL_UNIT_DPI, &s.dpi) != ZEL_OK) s.dpi = 0;
    _settings = s;
    // Follows the new dimensions, which a command may have changed. A width or height of 0 leaves
    // the buffer empty, and captureOne() then refuses to capture.
    _delivered.assign(static_cast<size_t>(s.width) * s.height, 0);
}

uint16_t LiveCapture::flags() const
{
    uint16_t f = 0;
    if (!_settings.blankTest) f |= ZEL_CAPTURE_NO_BLANK_TEST;
    if (_settings.stableWait) f |= ZEL_CAPTURE_WAIT_STABLE;
    return f;
}

Answer LiveCapture::restart()
{
    if (_running) ZelStopCapture();
    const ZelStatus status = ZelStartCapture(0);
    _running = status == ZEL_OK;
    return {"ZelStartCapture", status};
}

void LiveCapture::serveCommands()
{
    bool any = false;
    for (const std::shared_ptr<Command>& c : _mailbox.takeAll()) {
        Answer a;
        if (c->control == "mode") {
            a = {"ZelSetMode", ZelSetMode(c->value[0])};
        } else if (c->control == "orientation") {
            a = {"ZelSetOrientation", ZelSetOrientation(c->value[0])};
        } else if (c->control == "config") {
            a = {"ZelSetConfig", ZelSetConfig(c->value[0], c->value[1], c->value[2])};
        } else if (c->control == "blank-test") {
            _settings.blankTest = c->value[0] != 0;
            a = restart();
        } else {
            // Every control name not matched above ends up here, so whoever posts must check the
            // name first.
            _settings.stableWait = c->value[0] != 0;
            a = restart();
        }
        // Keeps only the latest answer for each control; publish() lists them in every state.
        _answers[c->control] = a;
        readSettings();
        // The next frame is taken under other settings, so its histogram is not compared with the
        // last one.
        _havePrevious = false;
        // Answered after the settings are read back, but before the one status that covers the
        // whole batch is published.
        c->answer.set_value(a);
        any = true;
    }
    if (any) publishStatus();
}

void LiveCapture::captureOne()
{
    if (_delivered.empty()) { // no image processor: nothing to capture into
        _lastCall = "ZelGetImageDimensions";
        _lastStatus = ZEL_CANNOT_CREATE;
        publishStatus();
        std::this_thread::sleep_for(milliseconds(200));
        return;
    }
    _lastCall = "ZelCaptureFrame";
    _lastStatus = ZelCaptureFrame(0, _delivered.data(), flags());
    uint8_t* raw = nullptr;
    if (_lastStatus == ZEL_OK) {
        const ZelStatus s = ZelGetCapture(&raw);
        // A null image with an OK status is turned into ZEL_FAILED; otherwise the test below would
        // let it through to the copy.
        if (s != ZEL_OK || raw == nullptr) _lastCall = "ZelGetCapture", _lastStatus = s != ZEL_OK ? s : ZEL_FAILED;
    }
    if (_lastStatus != ZEL_OK) {
        noteFailure();
        _havePrevious = false;
        publishStatus();
        std::this_thread::sleep_for(milliseconds(100)); // a refused open answers at once
        return;
    }
    // Counted only once both calls have succeeded, so frame numbers have no gaps for failures.
    ++_deliveredCount;
    const double now = nowMs();
    _rate.tick(now);

    auto frame = std::make_shared<LiveFrame>();
    frame->hasPixels = true;
    frame->number = _deliveredCount;
    frame->width = _settings.width;
    frame->height = _settings.height;
    frame->dpi = _settings.dpi;
    // The frame is shared with other threads while _delivered is overwritten by the next capture,
    // so it needs its own copy.
    frame->delivered = _delivered;
    frame->raw.assign(raw, raw + kFrameBytes);
    if (_forensicViewers.load() > 0) {
        frame->forensic.assign(kFrameBytes, 0);
        // An empty vector stands for no forensic image, both in the metadata and in message().
        if (ZelGetForensicImage(frame->forensic.data()) != ZEL_OK) frame->forensic.clear();
    }

    // With the test off, a white frame proves nothing, so blank stays false here and the metadata
    // says null.
    const bool blank = _settings.blankTest && allWhite(raw, kFrameBytes);
    ZelDump(_dumpPath.c_str(), blank ? ZEL_DUMP_RAW : ZEL_DUMP_DELIVERED);
    const HistogramReading h = readDump(_dumpPath, !blank);

    std::string m = "{\"frame\":" + std::to_string(_deliveredCount);
    m += ",\"blank\":" + std::string(_settings.blankTest ? (blank ? "true" : "false") : "null");
    m += ",\"textureThreshold\":" + std::to_string(rules::blankThreshold(_settings.config[0]));
    if (!blank) m += ",\"texture\":" + std::to_string(textureMeasure(raw, _settings.orientation));
    m += ",\"steadyThreshold\":" + std::to_string(rules::kStableThreshold);
    if (h.valid) {
        if (_havePrevious) {
            const uint32_t d = rules::histogramDistance(h.counts, _previous);
            m += ",\"distance\":" + std::to_string(d);
            // Two blank frames in a row can be alike, but a blank frame is never reported as
            // steady.
            m += ",\"steady\":" + std::string(!blank && rules::alike(d) ? "true" : "false");
        }
        // Replaced only after the distance has been taken from the old counts.
        std::memcpy(_previous, h.counts, sizeof(_previous));
        _havePrevious = true;
        m += ",\"histogram\":[";
        for (int l = 0; l < 256; ++l) m += (l ? "," : "") + std::to_string(h.counts[l]);
        m += "]";
        if (h.hasPoints) m += ",\"black\":" + std::to_string(h.black) + ",\"white\":" + std::to_string(h.white);
    } else {
        // Without this the next good reading would be compared with a frame further back than the
        // one before it.
        _havePrevious = false;
    }
    m += ",\"forensic\":" + std::string(frame->forensic.empty() ? "false" : "true");
    frame->meta = std::move(m);
    publish(std::move(frame), now);
}

void LiveCapture::noteFailure()
{
    ++_failures;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Wall-clock time, because it is shown as a date; the frame rate uses nowMs() instead. Callers
    // set _lastCall and _lastStatus before they come here.
    _recentFailures.push_front({_lastCall, _lastStatus, std::chrono::duration_cast<milliseconds>(now).count()});
    if (_recentFailures.size() > kRecentFailures) _recentFailures.pop_back();
}

void LiveCapture::publishStatus()
{
    auto frame = std::make_shared<LiveFrame>();
    frame->number = _deliveredCount;
    // Left open on purpose: publish() appends members that each start with a comma, so one member
    // must already be there.
    frame->meta = "{\"frame\":" + std::to_string(_deliveredCount);
    publish(std::move(frame), nowMs());
}

void LiveCapture::publish(std::shared_ptr<LiveFrame> frame, double now)
{
    const Settings& s = _settings;
    std::string& m = frame->meta;
    char fps[32];
    std::snprintf(fps, sizeof(fps), "%.1f", _rate.rate(now));
    char dpi[32];
    std::snprintf(dpi, sizeof(dpi), "%.1f", s.dpi);
    m += ",\"pixels\":" + std::string(frame->hasPixels ? "true" : "false");
    m += ",\"call\":" + jsonString(_lastCall) + ",\"status\":" + std::to_string(_lastStatus) +
         ",\"statusName\":" + jsonString(ZelStatusName(_lastStatus));
    if (_lastStatus != ZEL_OK) m += ",\"meaning\":" + jsonString(statusMeaning(_lastStatus));
    m += ",\"fps\":" + std::string(fps) + ",\"delivered\":" + std::to_string(_deliveredCount) +
         ",\"failures\":" + std::to_string(_failures);
    m += ",\"recentFailures\":[";
    for (size_t i = 0; i < _recentFailures.size(); ++i) {
        const Failure& f = _recentFailures[i];
        m += (i ? ",{" : "{") + std::string("\"call\":") + jsonString(f.call) + ",\"status\":" +
             std::to_string(f.status) + ",\"name\":" + jsonString(ZelStatusName(f.status)) +
             ",\"time\":" + std::to_string(f.timeMs) + "}";
    }
    m += "]";
    m += ",\"library\":{\"mode\":" + std::to_string(s.mode) + ",\"orientation\":" + std::to_string(s.orientation) +
         ",\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) + ",\"dpi\":" + dpi +
         ",\"config\":[" + std::to_string(s.config[0]) + "," + std::to_string(s.config[1]) + "," +
         std::to_string(s.config[2]) + "]}";
    m += ",\"blankTest\":" + std::string(s.blankTest ? "true" : "false") +
         ",\"stableWait\":" + std::string(s.stableWait ? "true" : "false");
    m += ",\"canSave\":" + std::string(_canSave ? "true" : "false");
    m += ",\"answers\":{";
    bool first = true;
    for (const auto& a : _answers) {
        m += (first ? "" : ",") + jsonString(a.first) + ":" + jsonAnswer(a.second);
        first = false;
    }
    m += "}}";
    // Numbered from 1, so a viewer that asks for anything newer than 0 gets the first state. It
    // must be set before the board shares the frame as const.
    frame->sequence = ++_sequence;
    _board.publish(std::move(frame));
}

} // namespace zelcap
