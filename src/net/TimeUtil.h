// The server-corrected clock and the time texts of countdowns and timers.
// An engine component: the hot-update code or the scene provides the instance
// whose clock it uses; its per-frame hook keeps m_DeltaTime current. Main
// thread only.
#pragma once
#include <cstdint>
#include <string>

#include "net/DateTime.h"
#include "platform/engine/Component.h"

namespace Kavri::Tools {

class TimeUtil : public plat::engine::Component {
public:
    static constexpr const char* kTypeName = "TimeUtil";
    static void RegisterType();

    TimeUtil() = default;

    // The engine's scaled frame time of the current frame, in seconds.
    float m_DeltaTime = 0;

    void Update() override;

    // Logs "Init " + serverTime (log facade), then anchors the clock to the
    // parsed time and the engine's real time now. Forms: those of
    // DateTime::Parse; a form with "Z" or an offset is taken as that instant
    // in local wall time. A text it rejects: std::invalid_argument after the
    // log line, and the clock keeps its previous anchor and state.
    void InitServerTime(const std::string& serverTime);
    // Before InitServerTime: local now. After: the anchor plus the real time
    // elapsed since it, rounded to the millisecond; the anchor's kind. The real
    // time keeps counting while the device sleeps with the game alive in the
    // background (the engine's clock counts suspend).
    DateTime GetServerTime() const;

    // (local now - local epoch) in seconds / milliseconds, truncated toward
    // zero. The local epoch is 1970-01-01 00:00 UTC shifted by the zone's
    // offset at that date, so during daylight saving (or in a zone whose
    // offset changed since 1970) the count is shifted by the difference.
    static int64_t GetNowTimeSecontFrom1970();
    static int64_t GetNowTimeFrom1970();
    // (dateTime - local epoch) in milliseconds, truncated; the kind is ignored.
    static int64_t GetTimeFrom1970(const DateTime& dateTime);
    // |dateBegin - dateEnd| in seconds with fraction.
    static double ExecDateDiff(const DateTime& dateBegin, const DateTime& dateEnd);
    // Whole days from 00:00 of dateBegin's day to dateEnd, truncated toward zero.
    static int32_t Days(const DateTime& dateBegin, const DateTime& dateEnd);

    // Millisecond count as "HH:MM:SS" (hours unbounded, fields truncated
    // toward zero, each with its own sign: -61000 gives "00:-1:-1").
    static std::string ConvertLongTime(int64_t time);
    // Millisecond count as "HHH MMM" with unit letters: "01H 02M"; no seconds.
    static std::string ConvertLongTimeRotarytable(int64_t time);
    // Seconds as "HH:MM:SS" with rounding down in single precision: fractions
    // are dropped and -30 gives "-1:59:30".
    static std::string ConvertTime(float time);
    // Whole seconds as "M:SS" with minutes unpadded: 125 gives "2:05".
    static std::string ConvertTimeHellDoubleBonus(int32_t time);

private:
    double RealtimeNow() const;

    DateTime serverSynchronizationTime;
    double serverSynchronizationTimer = 0;
    bool isServerInit = false;
};

}  // namespace Kavri::Tools
