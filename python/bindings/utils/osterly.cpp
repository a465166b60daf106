// zorvex.utils.osterly: the first-version suction pose SUCTION and its
// candidate set SUCTIONS (classifier scores in the caller's container, the
// best pose by the pose's own score among the high-scored ones, reversed
// display colours).
#include <pybind11/pybind11.h>

#include "common/pose_host.h"
#include "common/pose_sets.h"
#include "common/suction_host.h"
#include "common/toolkit.h"
#include "pose/suctions.h"

namespace pyb = pybind11;
using namespace zorvex;
using namespace zorvex::py;

PYBIND11_MODULE(osterly, m) {
  init_module(m);
  m.doc() = "First-version suction pose SUCTION and suction candidate set SUCTIONS.";
  import_frame_library();

  ClassicNames names{"SUCTIONS",           "suctions",           "suction",
                     "get_on_top_suction", "get_best_suction",   "get_top_n_suctions",
                     "get_suction_centers", "get_suction",       "add_suction",
                     "get_top_higher_suctions", false,            false};
  bind_classic_set<SuctionsV1, SuctionV1>(m, names, &suction_center<SuctionV1>,
                                          &suction_depth_obj<SuctionV1>);

  auto pose = bind_suction<SuctionV1>(m);
  pose.def(
      "eval",
      [](SuctionV1& s, pyb::object args, pyb::object workspace, pyb::object score) {
        const auto ws = workspace_from(workspace);
        const auto params = params_from(args);
        return s.eval(*params, ws.get(), num_from(score, "score").v);
      },
      pyb::arg("args"), pyb::arg("workspace") = pyb::none(), pyb::arg("score") = 1);
}
