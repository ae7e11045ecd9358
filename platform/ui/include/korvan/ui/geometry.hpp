#pragma once

// Geometry in logical pixels as 32-bit floats. The window's scale factor turns them into device
// pixels only when painting.

#include <algorithm>
#include <cmath>

namespace korvan::ui {

struct Point {
    float x = 0;
    float y = 0;

    friend Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
    friend Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
    friend bool operator==(Point, Point) = default;
};

struct Size {
    float width = 0;
    float height = 0;

    friend bool operator==(Size, Size) = default;
};

struct Bounds {
    Point origin;
    Size size;

    static Bounds from_corners(Point top_left, Point bottom_right) {
        return {top_left, {bottom_right.x - top_left.x, bottom_right.y - top_left.y}};
    }

    float left() const { return origin.x; }
    float top() const { return origin.y; }
    float right() const { return origin.x + size.width; }
    float bottom() const { return origin.y + size.height; }
    Point bottom_right() const { return {right(), bottom()}; }

    // Half-open on the right and bottom edges, so two touching boxes never both contain a point.
    bool contains(Point p) const {
        return p.x >= left() && p.x < right() && p.y >= top() && p.y < bottom();
    }

    bool is_empty() const { return !(size.width > 0) || !(size.height > 0); }

    Bounds intersect(const Bounds& other) const {
        const float l = std::max(left(), other.left());
        const float t = std::max(top(), other.top());
        const float r = std::min(right(), other.right());
        const float b = std::min(bottom(), other.bottom());
        return {{l, t}, {std::max(0.0f, r - l), std::max(0.0f, b - t)}};
    }

    Bounds offset(Point by) const { return {origin + by, size}; }

    friend bool operator==(const Bounds&, const Bounds&) = default;
};

template <class T>
struct Edges {
    T top{};
    T right{};
    T bottom{};
    T left{};

    static Edges all(T value) { return {value, value, value, value}; }
    friend bool operator==(const Edges&, const Edges&) = default;
};

struct Corners {
    float top_left = 0;
    float top_right = 0;
    float bottom_right = 0;
    float bottom_left = 0;

    static Corners all(float radius) { return {radius, radius, radius, radius}; }
    bool is_zero() const {
        return top_left == 0 && top_right == 0 && bottom_right == 0 && bottom_left == 0;
    }
    friend bool operator==(const Corners&, const Corners&) = default;
};

// The four corners of a box, used to say which corner of an anchored element sits on its anchor.
enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };

} // namespace korvan::ui
