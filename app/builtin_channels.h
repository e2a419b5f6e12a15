// Built-in channels computed from logged ones: speed in km/h, vehicle and
// engine acceleration, and the estimated gear.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace tracemill {

inline constexpr const char* ACCELERATION_CHANNEL_NAME = "Acceleration m/s\u00b2";
inline constexpr const char* ENGINE_ACCELERATION_CHANNEL_NAME = "engine_acceleration";
inline constexpr const char* GEAR_CHANNEL_NAME = "Gear";
inline constexpr const char* SPEED_KMH_CHANNEL_NAME = "speed km/h";

inline constexpr double MPH_TO_KMH = 1.609344;
inline constexpr double MPH_TO_METERS_PER_SECOND = 0.44704;
inline constexpr double ACCELERATION_DERIVATIVE_WINDOW_S = 1.0;
inline constexpr double ENGINE_ACCELERATION_DERIVATIVE_WINDOW_S = 1.0;
// Gear number to transmission ratio, in the order the nearest-gear search visits them.
inline constexpr std::array<std::pair<int, double>, 5> GEAR_RATIOS{{
    {1, 2.649},
    {2, 1.892},
    {3, 1.407},
    {4, 1.166},
    {5, 1.0},
}};
inline constexpr double FINAL_DRIVE_RATIO = 3.615;
inline constexpr double FIFTH_GEAR_CALIBRATION_RPM = 6800.0;
inline constexpr double FIFTH_GEAR_CALIBRATION_MPH = 137.0;

// Each result is a new sequence; where two inputs differ in length only their
// common leading part is used.
std::vector<double> speed_kmh_from_mph(const std::vector<double>& speed_mph);
std::vector<double> gear_from_rpm_and_speed_mph(const std::vector<double>& rpm,
                                                const std::vector<double>& speed_mph);
std::vector<double> acceleration_from_speed_mph(const std::vector<double>& speed_mph,
                                                const std::vector<double>& time_s);
std::vector<double> engine_acceleration_from_rpm(const std::vector<double>& rpm,
                                                 const std::vector<double>& time_s);
// Slope of a least-squares line over the samples within window_s on either side.
// A window of more than a few hundred finite samples is fitted from block
// statistics, equal to the literal sums to a few rounding errors, so that
// dense or stalled time bases stay near-linear in time.
std::vector<double> windowed_derivative_per_second(const std::vector<double>& values,
                                                   const std::vector<double>& time_s, double window_s);
// One-sided difference at both ends, central difference inside.
std::vector<double> derivative_per_second(const std::vector<double>& values,
                                          const std::vector<double>& time_s);

double _gear_at(double rpm, double speed_mph);
// values and time_s of equal length, at least two samples.
double _derivative_at(std::size_t index, const std::vector<double>& values,
                      const std::vector<double>& time_s);
// start and end both inclusive; an empty range (start > end) gives NaN.
double _linear_fit_derivative(const std::vector<double>& values, const std::vector<double>& time_s,
                              std::ptrdiff_t start, std::ptrdiff_t end);
double _slope(double start_value, double end_value, double start_time, double end_time);
// How many literal fits run side by side: 2 (any x86-64) or 4 (AVX2, where the
// processor has it); 0, the default, chooses by the processor. Tests compare them.
void _set_fit_lanes(std::size_t lanes);

}  // namespace tracemill
