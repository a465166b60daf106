#pragma once
// An image field of a pose: a matrix, or nothing (None).
//
// The matrix may view memory that belongs to someone else (a host array
// handed in without a copy); `owner` then keeps that memory alive for as long
// as any pose, copy or sub-matrix refers to it. Core code never looks inside
// `owner`.
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

namespace zorvex {

struct Image {
  cv::Mat mat;
  std::shared_ptr<const void> owner;
  bool present = false;

  Image() = default;
  explicit Image(cv::Mat m, std::shared_ptr<const void> own = {})
      : mat(std::move(m)), owner(std::move(own)), present(true) {}

  bool is_none() const { return !present; }
  // The same memory with another header (a sub-matrix), keeping the owner.
  Image view(cv::Mat m) const { return Image(std::move(m), owner); }
};

using ImageList = std::vector<Image>;

}  // namespace zorvex
