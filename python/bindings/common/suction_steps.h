#pragma once
// The host's replacements of the depth-variance suction detector's methods
// (fenwold.SuctionDetector, and belmarch's detector made from it): where one
// method calls another of the same object, the library's own step runs in
// C++ unless the host replaced that method in a subclass or on the object;
// then the host's method is called with host arrays and its result read
// back in the form the library's own gives.
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "common/host_methods.h"
#include "detectors/fenwold.h"

namespace zorvex::py {

namespace pyb = pybind11;

// The host arrays handed to replaced methods during one call: the caller's
// own array where the matrix came from one, otherwise one copy per matrix
// (so a frame-sized map is converted once per frame, not once per region).
// Used with the interpreter lock held.
class HostArrays {
 public:
  void give(const cv::Mat& m, pyb::object obj);
  pyb::object of(const cv::Mat& m);

 private:
  struct Entry {
    cv::Mat mat;  // held, so its memory is not reused for another matrix during the call
    pyb::object obj;
  };
  std::vector<Entry> entries_;
};

// The names of the methods a suction detector's steps go through.
inline constexpr const char* kSuctionSteps[] = {"calc_depth_var_scale", "calc_depth_var", "find_suction_loc",
                                                 "find_valid_suction"};

// The steps of the detector `self`: one for each of those methods the host
// replaced (per `own`), none for the others. Each step takes the interpreter
// lock itself. `arrays` (made when null) supplies the host arrays.
fenwold::Steps suction_steps(const pyb::object& self, const OwnMethods& own,
                             std::shared_ptr<HostArrays> arrays = nullptr);

// A pixel list as the host gets it: (rows, columns), two int64 arrays.
pyb::tuple pixel_pair(const fenwold::PixelList& loc);

}  // namespace zorvex::py
