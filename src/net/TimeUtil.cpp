/*
 * Keeps an estimate of the server's time and turns dates and durations into counts and display
 * text. InitServerTime stores the server's time together with the engine's running time, and
 * GetServerTime adds what has elapsed since; before that it falls back on the device's local
 * clock. The 1970 counts are measured in local wall time from LocalEpochTicks, not from the UTC
 * epoch.
 */
#include "net/TimeUtil.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/Debug.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/LocalTime.h"

namespace Kavri::Tools {

namespace {

// 1970-01-01 00:00 UTC in local wall time, with the zone's offset at that date.
int64_t LocalEpochTicks() {
    // The offset is that of 1970, not today's. In a zone at +1 h then and +2 h now, counts from
    // this epoch run 3600 s ahead of Unix time.
    return plat::engine::kUnixEpochTicks +
           plat::engine::LocalUtcOffsetSeconds(0) * DateTime::TicksPerSecond;
}

// Rounds down to an int32, saturating (NaN gives 0) so huge or broken inputs
// still give a text instead of undefined behaviour.
int32_t FloorToInt(float value) {
    if (std::isnan(value)) return 0;
    float f = std::floor(value);
    // The largest int32 has no exact float, so the test is against 2^31 itself; the lower bound is
    // exact and still fits, hence "<" below.
    if (f >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (f < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(f);
}

// The integer quotient passed through single precision and rounded down.
int32_t Quotient(int64_t value, int64_t divisor) {
    // The integer division has already dropped the remainder. A float holds whole numbers exactly
    // up to 16,777,216, so larger quotients may be off by a little.
    return FloorToInt(static_cast<float>(value / divisor));
}

// Decimal text padded on the left with "0" to two characters ("5" -> "05",
// "123" and "-1" unchanged).
std::string TwoDigits(int32_t value) {
    std::string s = std::to_string(value);
    if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
    return s;
}

}  // namespace

void TimeUtil::RegisterType() {
    plat::engine::ComponentRegistry::Register<TimeUtil>(kTypeName);
}

void TimeUtil::Update() {
    m_DeltaTime = engine().DeltaTime();
}

double TimeUtil::RealtimeNow() const {
    // A TimeUtil that is not attached to a game object reads the current engine instead.
    const plat::engine::Engine& e = gameObject() ? engine() : plat::engine::Engine::Current();
    return static_cast<double>(e.RealtimeSinceStartup());
}

void TimeUtil::InitServerTime(const std::string& serverTime) {
    Game::Debug::Log("Init " + serverTime);
    DateTime parsed = DateTime::Parse(serverTime);  // throws before any state changes
    double now = RealtimeNow();
    serverSynchronizationTime = parsed;
    serverSynchronizationTimer = now;
    isServerInit = true;
}

DateTime TimeUtil::GetServerTime() const {
    if (!isServerInit) return DateTime::Now();
    // Synchronised to 10:00:00 when the engine stood at 50.0 s, a call at 65.5 s gives 10:00:15.5.
    // Changing the device's clock in between has no effect.
    return serverSynchronizationTime.AddSeconds(RealtimeNow() - serverSynchronizationTimer);
}

int64_t TimeUtil::GetNowTimeSecontFrom1970() {
    return (DateTime::Now().Ticks() - LocalEpochTicks()) / DateTime::TicksPerSecond;
}

int64_t TimeUtil::GetNowTimeFrom1970() {
    return (DateTime::Now().Ticks() - LocalEpochTicks()) / DateTime::TicksPerMillisecond;
}

int64_t TimeUtil::GetTimeFrom1970(const DateTime& dateTime) {
    // The ticks are read as local wall time whatever the kind says, so a UTC value should go
    // through ToLocalTime first.
    return (dateTime.Ticks() - LocalEpochTicks()) / DateTime::TicksPerMillisecond;
}

double TimeUtil::ExecDateDiff(const DateTime& dateBegin, const DateTime& dateEnd) {
    int64_t ticks = std::llabs(dateBegin.Ticks() - dateEnd.Ticks());
    return static_cast<double>(ticks) / static_cast<double>(DateTime::TicksPerSecond);
}

int32_t TimeUtil::Days(const DateTime& dateBegin, const DateTime& dateEnd) {
    // Only the beginning is cut back to midnight, so this counts midnights passed: from 23:00 to
    // 01:00 the next day is 25 h after that midnight, giving 1.
    return static_cast<int32_t>((dateEnd - dateBegin.Date()).count() / DateTime::TicksPerDay);
}

std::string TimeUtil::ConvertLongTime(int64_t time) {
    // Milliseconds in, each unit taken from what the larger one left: 3,725,000 gives 1 h, then 2
    // min, then 5 s, "01:02:05". Hours do not wrap at 24.
    int32_t hours = Quotient(time, 3600000);
    int64_t rest = time - int64_t{hours} * 3600000;
    int32_t minutes = Quotient(rest, 60000);
    int64_t rest2 = rest - int64_t{minutes} * 60000;
    int32_t seconds = Quotient(rest2, 1000);
    return TwoDigits(hours) + ":" + TwoDigits(minutes) + ":" + TwoDigits(seconds);
}

std::string TimeUtil::ConvertLongTimeRotarytable(int64_t time) {
    int32_t hours = Quotient(time, 3600000);
    int64_t rest = time - int64_t{hours} * 3600000;
    int32_t minutes = Quotient(rest, 60000);
    return TwoDigits(hours) + "H " + TwoDigits(minutes) + "M";
}

std::string TimeUtil::ConvertTime(float time) {
    int32_t hours = FloorToInt(time / 3600.0f);
    // Widened to 64 bits because hours can be as large as the int32 limit, where * 3600 would
    // overflow.
    float rest = time - static_cast<float>(int64_t{hours} * 3600);
    int32_t minutes = FloorToInt(rest / 60.0f);
    int32_t seconds = FloorToInt(rest - static_cast<float>(int64_t{minutes} * 60));
    return TwoDigits(hours) + ":" + TwoDigits(minutes) + ":" + TwoDigits(seconds);
}

std::string TimeUtil::ConvertTimeHellDoubleBonus(int32_t time) {
    // Minutes are neither padded nor carried into hours: 3725 s gives "62:05".
    int32_t minutes = time / 60;
    int32_t seconds = time - minutes * 60;
    return std::to_string(minutes) + ":" + TwoDigits(seconds);
}

}  // namespace Kavri::Tools
