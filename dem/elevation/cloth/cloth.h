// The cloth of the cloth-simulation ground filter: a grid of particles joined
// by springs, dropped onto a point cloud that is turned upside down so that
// the ground becomes its upper envelope.
//
// The filter's own frame: x is the caller's x, z the caller's y, and y the
// vertical axis (as a rule the caller's height with its sign flipped). The
// cloth hangs at large y and falls towards smaller y.
#pragma once

#include <string>
#include <vector>

namespace varelto::dem {

struct Vec3 {
    double x = 0, y = 0, z = 0;
    Vec3() = default;
    Vec3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
    Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
    Vec3 operator/(double s) const { return {x / s, y / s, z / s}; }
    Vec3 operator+(const Vec3 &o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vec3 operator-(const Vec3 &o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vec3 operator-() const { return {-x, -y, -z}; }
    Vec3 &operator+=(const Vec3 &o)
    {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }
};

// Column and row of a particle.
struct XY {
    int x = 0, y = 0;
    XY(int x_, int y_) : x(x_), y(y_) {}
};

namespace csf {

struct Point {
    double x = 0, y = 0, z = 0;
};

class PointCloud : public std::vector<Point> {
public:
    // Least and greatest corner; both (0, 0, 0) for an empty cloud.
    void computeBoundingBox(Point &bbMin, Point &bbMax) const;
};

}  // namespace csf

constexpr double kNoHeight = -9999999999.0;

class Particle {
public:
    bool movable = true;
    double mass = 1.0;
    Vec3 acceleration;
    double stepSquared = 0;
    Vec3 pos;
    Vec3 prevPos;
    bool visited = false;
    int gridX = 0, gridY = 0;
    int slot = 0;
    std::vector<Particle *> neighbours;
    double nearestHeight = kNoHeight;
    double nearestDist2 = 9999999999.0;

    Particle() = default;
    Particle(Vec3 p, double step_squared) : stepSquared(step_squared), pos(p), prevPos(p) {}

    bool isMovable() const { return movable; }
    void makeUnmovable() { movable = false; }
    Vec3 &getPos() { return pos; }
    void offsetPos(const Vec3 &v)
    {
        if (movable) pos += v;
    }
    void addForce(const Vec3 &f) { acceleration += f / mass; }
    // One Verlet step with a damping of 0.01.
    void timeStep();
    // Moves this particle and its spring neighbours vertically towards each
    // other, neighbour after neighbour.
    void satisfyConstraintSelf(int rigidness);
};

class Cloth {
public:
    int rigidness = 0;
    double stepLength = 0;
    std::vector<Particle> particles;  // never reallocated once springs exist
    double stepLimit = 0, liftLimit = 0;
    Vec3 origin;
    double spacingX = 0, spacingY = 0;
    std::vector<double> heightvals;
    int numX = 0, numY = 0;

    Cloth(const Vec3 &origin, int numX, int numY, double spacingX, double spacingY, double stepLimit,
          double liftLimit, int rigidness, double stepLength);
    Cloth(const Cloth &) = delete;
    Cloth &operator=(const Cloth &) = delete;
    Cloth(Cloth &&) = default;  // the particles keep their addresses

    Particle &getParticle(int x, int y) { return particles[static_cast<size_t>(x) + static_cast<size_t>(y) * numX]; }
    Particle &getParticle1d(int i) { return particles[static_cast<size_t>(i)]; }
    int getSize() const { return numX * numY; }
    std::vector<double> &getHeightvals() { return heightvals; }

    void makeConstraint(Particle *a, Particle *b);
    void addForce(const Vec3 &f);
    // One step; the largest vertical move of a movable particle.
    double timeStep();
    // Particles below the terrain are lifted onto it and fixed.
    void terrCollision();

    // Slope post-processing: large patches of particles still hanging are
    // fixed where their terrain continues the fixed cloth around them.
    void movableFilter();
    std::vector<int> findUnmovablePoint(const std::vector<XY> &members);
    void handle_slop_connected(const std::vector<int> &fixedSlots, const std::vector<XY> &members,
                               const std::vector<std::vector<int>> &memberNeighbours);

    // (x, z, -y) of every particle in index order.
    std::vector<double> toVector() const;
    // Every particle ("cloth_nodes.txt" when `path` is empty) or only the
    // movable ones ("cloth_movable.txt").
    void saveToFile(const std::string &path = "") const;
    void saveMovableToFile(const std::string &path = "") const;
};

struct Rasterization {
    static void RasterTerrian(Cloth &cloth, const csf::PointCloud &pc, std::vector<double> &heightvals);
    static double findHeightValByScanline(Particle *p, Cloth &cloth);
    static double findHeightValByNeighbor(Particle *p);
};

// The pair of factors of a rigidness: the share of a height difference by
// which a movable particle moves towards a fixed neighbour, and by which each
// of two movable particles moves towards the other.
struct SpringFactors {
    double single, both;
};
SpringFactors spring_factors(int rigidness);

// Writes one line "x<tab>y<tab>h" per triple, 8 decimals, in the C locale
// whatever the process's locale; an unopenable file is skipped.
void write_point_lines(const std::string &path, const std::vector<double> &xyz);

}  // namespace varelto::dem
