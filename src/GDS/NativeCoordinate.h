#pragma once

// One library coordinate (micrometres, a double) as a native 32-bit integer in
// the library's own database unit, with a verdict on overflow and exactness.

#include <cstdint>

// The user unit of the parsed library: coordinates are micrometres.
constexpr double kGdsUserUnitMetres = 1e-6;

enum NativeCoordinateStatus : int {
    kNativeCoordinateExact = 0,
    kNativeCoordinateInvalid = 1,   // a unit, the factor or the value not finite and positive
    kNativeCoordinateOverflow = 2,  // outside 64 bits, or outside 32 bits after rounding
    kNativeCoordinateInexact = 3,
};

struct NativeCoordinate {
    int status = kNativeCoordinateInvalid;
    std::int32_t value = 0;    // meaningful only with status 0
    std::int64_t rounded = 0;  // the value in database units, rounded half away from zero
    double roundTrip = 0.0;    // rounded back in the user unit
};

// v in the user unit u (metres) to database units of d metres. Exact when the
// rounded value comes back within max(|v|, 1) * 2^-49 plus toleranceFactor
// half database units; 32-bit range is checked only for an exact value.
// Every caller of the import passes u = 1e-6 and toleranceFactor = 1.
NativeCoordinate toNativeCoordinate(double value, double userUnitMetres, double databaseUnitMetres,
                                    double toleranceFactor);

// The same for many values of one unit pair and factor (a polygon's points):
// the checks and the tolerance term that depend on those alone are made once.
class NativeCoordinateConverter {
public:
    NativeCoordinateConverter(double userUnitMetres, double databaseUnitMetres, double toleranceFactor);
    NativeCoordinate operator()(double value) const;

private:
    double userUnitMetres_;
    double databaseUnitMetres_;
    bool valid_;
    double unitAllowance_ = 0.0;  // toleranceFactor half database units, in the user unit
};
