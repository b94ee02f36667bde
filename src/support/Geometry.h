#pragma once
// Points, sizes and rectangles in floating-point units. Which coordinate space a value is in
// (window-server space with the origin at the top left of the primary monitor, or screen space
// with the origin at its bottom left) is said where the value is declared.

#include <algorithm>
#include <cmath>
#include <ostream>

namespace panecast {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    Rect() = default;
    Rect(double x_, double y_, double w, double h) : x(x_), y(y_), width(w), height(h) {}
    Rect(Point origin, Size size) : x(origin.x), y(origin.y), width(size.width), height(size.height) {}

    // A null rectangle is the result of intersecting two rectangles that do not meet.
    static Rect null() {
        Rect r(INFINITY, INFINITY, 0, 0);
        return r;
    }
    bool isNull() const { return std::isinf(x) || std::isinf(y); }
    bool isEmpty() const { return isNull() || width <= 0 || height <= 0; }

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width * 0.5; }
    double midY() const { return y + height * 0.5; }
    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    double area() const { return isNull() ? 0 : width * height; }

    // Left and bottom edges inside, right and top edges outside.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }

    // The overlap of two rectangles; null when they do not meet. Rectangles that only touch
    // give an empty, non-null rectangle.
    Rect intersection(const Rect& o) const {
        if (isNull() || o.isNull()) return null();
        double x0 = std::max(minX(), o.minX());
        double y0 = std::max(minY(), o.minY());
        double x1 = std::min(maxX(), o.maxX());
        double y1 = std::min(maxY(), o.maxY());
        if (x1 < x0 || y1 < y0) return null();
        return Rect(x0, y0, x1 - x0, y1 - y0);
    }

    friend bool operator==(const Rect& a, const Rect& b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Point& p) { return os << "(" << p.x << ", " << p.y << ")"; }
inline std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.width << " x " << s.height; }
inline std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

}  // namespace panecast
