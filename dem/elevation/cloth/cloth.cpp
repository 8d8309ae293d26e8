/*
 * Lets a grid of linked particles settle onto a height field and pins the ones that reach it; y is
 * the height, x and z span the grid. RasterTerrian derives one terrain height per particle from a
 * point cloud. Cloth::timeStep moves the particles and evens out their links, terrCollision pins
 * those that sank below the terrain, and movableFilter then pins loose ones lying close above it.
 * The last two index heightvals by particle, so it must be filled first. The visited flags are
 * shared: findHeightValByNeighbor clears those it sets, movableFilter leaves them set, so
 * rasterizing comes before filtering.
 */
#include "cloth.h"

#include <algorithm>
#include <cmath>
#include <deque>

namespace varelto::dem {

void csf::PointCloud::computeBoundingBox(Point &bbMin, Point &bbMax) const
{
    // front() needs at least one point, so an empty cloud yields two default points instead.
    if (empty()) {
        bbMin = bbMax = Point{};
        return;
    }
    bbMin = bbMax = front();
    for (size_t i = 1; i < size(); ++i) {
        const Point &p = (*this)[i];
        const double v[3] = {p.x, p.y, p.z};
        double *lo[3] = {&bbMin.x, &bbMin.y, &bbMin.z}, *hi[3] = {&bbMax.x, &bbMax.y, &bbMax.z};
        // Both corners start at the first point, so min never exceeds max and a value can move
        // only one of them, which makes the else sufficient.
        for (int k = 0; k < 3; ++k) {
            if (v[k] < *lo[k])
                *lo[k] = v[k];
            else if (v[k] > *hi[k])
                *hi[k] = v[k];
        }
    }
}

SpringFactors spring_factors(int rigidness)
{
    // Row n folds n rounds of correction into one factor: the first column is 1 - 0.7^n, the
    // second (1 - 0.4^n) / 2. For n = 2 that gives 0.51 and 0.42.
    static constexpr SpringFactors table[] = {
        {0, 0},           {0.3, 0.3},       {0.51, 0.42},     {0.657, 0.468},   {0.7599, 0.4872},
        {0.83193, 0.4949}, {0.88235, 0.498}, {0.91765, 0.4992}, {0.94235, 0.4997}, {0.95965, 0.4999},
        {0.97175, 0.4999}, {0.98023, 0.5},   {0.98616, 0.5},   {0.99031, 0.5},   {0.99322, 0.5},
    };
    if (rigidness < 0) return table[0];
    // These are the limits both columns approach. A share of 0.5 on each side makes two particles
    // meet exactly halfway; more would make them overshoot.
    if (rigidness > 14) return {1.0, 0.5};
    return table[rigidness];
}

void Particle::timeStep()
{
    if (!movable) return;
    // Verlet step: velocity is not stored but implied by pos - prevPos, and 0.99 damps it. next
    // must be computed before prevPos is overwritten, or that velocity is lost.
    const Vec3 next = pos + (pos - prevPos) * 0.99 + acceleration * stepSquared;
    prevPos = pos;
    pos = next;
}

// Pulls linked particles towards equal height, leaving x and z alone. Corrections apply at once,
// so later neighbours see the already shifted pos.y and the result depends on link order. With
// heights 0 and 10 and a both factor of 0.3, the pair moves to 3 and 7. If one end is pinned, the
// other takes the whole correction through the single factor.
void Particle::satisfyConstraintSelf(int rigidness)
{
    const SpringFactors f = spring_factors(rigidness);
    for (Particle *n : neighbours) {
        const double d = n->pos.y - pos.y;
        if (movable && n->movable) {
            pos.y += d * f.both;
            n->pos.y -= d * f.both;
        } else if (movable) {
            pos.y += d * f.single;
        } else if (n->movable) {
            n->pos.y -= d * f.single;
        }
    }
}

Cloth::Cloth(const Vec3 &origin_, int numX_, int numY_, double spacingX_, double spacingY_, double stepLimit_,
             double liftLimit_, int rigidness_, double stepLength_)
    : rigidness(rigidness_), stepLength(stepLength_), stepLimit(stepLimit_), liftLimit(liftLimit_), origin(origin_),
      spacingX(spacingX_), spacingY(spacingY_), numX(std::max(0, numX_)), numY(std::max(0, numY_))
{
    // Neighbour lists hold raw pointers into this vector, so it must not be resized once the links
    // are made.
    particles.resize(static_cast<size_t>(numX) * numY);
    const double step2 = stepLength * stepLength;
    for (int x = 0; x < numX; ++x)
        for (int y = 0; y < numY; ++y) {
            Particle &p = getParticle(x, y);
            // Assigning a fresh Particle replaces the whole object, so this pass has to finish
            // before any link is added.
            p = Particle(Vec3(origin.x + x * spacingX, origin.y, origin.z + y * spacingY), step2);
            p.gridX = x;
            p.gridY = y;
        }
    // Links reach one and two cells along rows, columns and both diagonals, so a particle far from
    // the edges gets 16 neighbours. Looking only right and down makes each pair once.
    for (int d = 1; d <= 2; ++d)
        for (int x = 0; x < numX; ++x)
            for (int y = 0; y < numY; ++y) {
                const bool right = x < numX - d, down = y < numY - d;
                if (right) makeConstraint(&getParticle(x, y), &getParticle(x + d, y));
                if (down) makeConstraint(&getParticle(x, y), &getParticle(x, y + d));
                if (right && down) {
                    makeConstraint(&getParticle(x, y), &getParticle(x + d, y + d));
                    makeConstraint(&getParticle(x + d, y), &getParticle(x, y + d));
                }
            }
}

// Stored at both ends, so satisfyConstraintSelf handles each link twice per step, once from either
// side.
void Cloth::makeConstraint(Particle *a, Particle *b)
{
    a->neighbours.push_back(b);
    b->neighbours.push_back(a);
}

void Cloth::addForce(const Vec3 &f)
{
    for (Particle &p : particles) p.addForce(f);
}

// All particles move before any link is relaxed, so the corrections work on positions from the
// same step. Returns the largest height change among movable particles, corrections included, or 0
// when none can move.
double Cloth::timeStep()
{
    for (Particle &p : particles) p.timeStep();
    for (Particle &p : particles) p.satisfyConstraintSelf(rigidness);
    double largest = 0;
    for (const Particle &p : particles)
        if (p.movable) largest = std::max(largest, std::fabs(p.prevPos.y - p.pos.y));
    return largest;
}

void Cloth::terrCollision()
{
    for (size_t i = 0; i < particles.size(); ++i) {
        Particle &p = particles[i];
        // A particle exactly at terrain height stays movable. One that is already pinned keeps its
        // position.
        if (p.pos.y < heightvals[i]) {
            if (p.movable) p.pos.y = heightvals[i];
            p.makeUnmovable();
        }
    }
}

// Floods each group of movable particles connected through the four grid sides, then pins from the
// group's rim inwards. Groups of 50 or fewer are left as they are.
void Cloth::movableFilter()
{
    for (int x = 0; x < numX; ++x)
        for (int y = 0; y < numY; ++y) {
            Particle &start = getParticle(x, y);
            if (!start.movable || start.visited) continue;
            std::vector<XY> members{XY(x, y)};
            std::vector<std::vector<int>> memberNeighbours;
            int sum = 1;
            start.visited = true;
            std::deque<XY> queue{XY(x, y)};
            while (!queue.empty()) {
                const XY c = queue.front();
                queue.pop_front();
                std::vector<int> links;
                const auto look = [&](int nx, int ny) {
                    Particle &n = getParticle(nx, ny);
                    if (!n.movable) return;
                    if (!n.visited) {
                        ++sum;
                        n.visited = true;
                        members.emplace_back(nx, ny);
                        queue.emplace_back(nx, ny);
                        links.push_back(sum - 1);
                        // The slot is the particle's position in members: the first one found
                        // raises sum to 2 and gets slot 1, matching members[1].
                        n.slot = sum - 1;
                    } else {
                        links.push_back(n.slot);
                    }
                };
                if (c.x > 0) look(c.x - 1, c.y);
                if (c.x < numX - 1) look(c.x + 1, c.y);
                if (c.y > 0) look(c.x, c.y - 1);
                if (c.y < numY - 1) look(c.x, c.y + 1);
                // The queue is first in, first out and filled in the same order as members, so
                // entry k here lists the links of members[k].
                memberNeighbours.push_back(std::move(links));
            }
            if (sum > 50) {
                const std::vector<int> fixed = findUnmovablePoint(members);
                handle_slop_connected(fixed, members, memberNeighbours);
            }
        }
}

// Pins members that touch a pinned particle across a small terrain step and hang less than
// liftLimit above their own terrain. Returns slots into members, not grid indices. Pinning is
// immediate, so a member handled later can qualify through one pinned earlier in this loop.
std::vector<int> Cloth::findUnmovablePoint(const std::vector<XY> &members)
{
    std::vector<int> fixed;
    const std::vector<double> &h = heightvals;
    for (size_t k = 0; k < members.size(); ++k) {
        const int x = members[k].x, y = members[k].y;
        const size_t i = static_cast<size_t>(x) + static_cast<size_t>(y) * numX;
        Particle &p = particles[i];
        const auto fits = [&](int nx, int ny) {
            const size_t j = static_cast<size_t>(nx) + static_cast<size_t>(ny) * numX;
            return !particles[j].movable && std::fabs(h[i] - h[j]) < stepLimit && p.pos.y - h[i] < liftLimit;
        };
        const bool found = (x > 0 && fits(x - 1, y)) || (x < numX - 1 && fits(x + 1, y)) ||
                           (y > 0 && fits(x, y - 1)) || (y < numY - 1 && fits(x, y + 1));
        if (!found) continue;
        if (p.movable) p.pos.y = h[i];
        p.makeUnmovable();
        fixed.push_back(static_cast<int>(k));
    }
    return fixed;
}

// Spreads pinning breadth first from fixedSlots along memberNeighbours, so a particle is reached
// only over a chain of terrain steps each below stepLimit.
void Cloth::handle_slop_connected(const std::vector<int> &fixedSlots, const std::vector<XY> &members,
                                  const std::vector<std::vector<int>> &memberNeighbours)
{
    std::vector<bool> flagged(members.size(), false);
    std::deque<int> queue;
    for (int k : fixedSlots) {
        queue.push_back(k);
        flagged[static_cast<size_t>(k)] = true;
    }
    const auto index = [&](const XY &m) { return static_cast<size_t>(m.x) + static_cast<size_t>(m.y) * numX; };
    while (!queue.empty()) {
        const int k = queue.front();
        queue.pop_front();
        const size_t c = index(members[static_cast<size_t>(k)]);
        for (int j : memberNeighbours[static_cast<size_t>(k)]) {
            const size_t n = index(members[static_cast<size_t>(j)]);
            Particle &N = particles[n];
            if (std::fabs(heightvals[c] - heightvals[n]) < stepLimit && std::fabs(N.pos.y - heightvals[n]) < liftLimit) {
                if (N.movable) N.pos.y = heightvals[n];
                N.makeUnmovable();
                // Only pinned slots are flagged, so each is queued once, while one rejected across
                // a steep step can still be reached from another side.
                if (!flagged[static_cast<size_t>(j)]) {
                    queue.push_back(j);
                    flagged[static_cast<size_t>(j)] = true;
                }
            }
        }
    }
}

// Writes three values per particle in the order x, z, -y, turning the height's sign round for the
// caller.
std::vector<double> Cloth::toVector() const
{
    std::vector<double> out;
    out.reserve(particles.size() * 3);
    for (const Particle &p : particles) {
        out.push_back(p.pos.x);
        out.push_back(p.pos.z);
        out.push_back(-p.pos.y);
    }
    return out;
}

// Each particle takes the height of the closest point, measured in x and z, among those that round
// to its cell. Cells without a point are filled from others afterwards.
void Rasterization::RasterTerrian(Cloth &cloth, const csf::PointCloud &pc, std::vector<double> &heightvals)
{
    const Vec3 &o = cloth.origin;
    for (const csf::Point &pt : pc) {
        // Truncation, after the half that rounds to the nearest particle.
        const double fc = (pt.x - o.x) / cloth.spacingX + 0.5;
        const double fr = (pt.z - o.z) / cloth.spacingY + 0.5;
        // Tested before the cast because truncation would turn -0.3 into column 0, and converting
        // an out-of-range double to int is undefined. The negated comparisons also reject NaN.
        if (!(fc >= 0) || !(fr >= 0) || !(fc < cloth.numX) || !(fr < cloth.numY)) continue;
        const int col = static_cast<int>(fc), row = static_cast<int>(fr);
        Particle &p = cloth.getParticle(col, row);
        const double dx = pt.x - p.pos.x, dz = pt.z - p.pos.z;
        const double d = dx * dx + dz * dz;
        // On equal distance the earlier point wins.
        if (d < p.nearestDist2) {
            p.nearestDist2 = d;
            p.nearestHeight = pt.y;
        }
    }
    heightvals.resize(static_cast<size_t>(cloth.getSize()));
    // Needs the finished point pass, as gaps read other particles' nearestHeight. Filled values go
    // only into heightvals, so one gap never feeds another.
    for (int i = 0; i < cloth.getSize(); ++i) {
        Particle &p = cloth.getParticle1d(i);
        heightvals[static_cast<size_t>(i)] =
            p.nearestHeight > kNoHeight ? p.nearestHeight : findHeightValByScanline(&p, cloth);
    }
}

// Searches the row towards larger x, then smaller x, then the column towards smaller y, then
// larger y. Direction outranks distance: a hit ten cells to the right beats one directly to the
// left.
double Rasterization::findHeightValByScanline(Particle *p, Cloth &cloth)
{
    const int x = p->gridX, y = p->gridY;
    for (int c = x + 1; c < cloth.numX; ++c)
        if (cloth.getParticle(c, y).nearestHeight > kNoHeight) return cloth.getParticle(c, y).nearestHeight;
    for (int c = x - 1; c >= 0; --c)
        if (cloth.getParticle(c, y).nearestHeight > kNoHeight) return cloth.getParticle(c, y).nearestHeight;
    for (int r = y - 1; r >= 0; --r)
        if (cloth.getParticle(x, r).nearestHeight > kNoHeight) return cloth.getParticle(x, r).nearestHeight;
    for (int r = y + 1; r < cloth.numY; ++r)
        if (cloth.getParticle(x, r).nearestHeight > kNoHeight) return cloth.getParticle(x, r).nearestHeight;
    return findHeightValByNeighbor(p);
}

// Used when neither row nor column holds a height. Walks the cloth links breadth first and returns
// the first height met, or kNoHeight if there is none.
double Rasterization::findHeightValByNeighbor(Particle *p)
{
    std::deque<Particle *> queue(p->neighbours.begin(), p->neighbours.end());
    std::vector<Particle *> marked{p};
    p->visited = true;
    double result = kNoHeight;
    while (!queue.empty()) {
        Particle *q = queue.front();
        queue.pop_front();
        marked.push_back(q);
        if (q->nearestHeight > kNoHeight) {
            result = q->nearestHeight;
            break;
        }
        for (Particle *n : q->neighbours)
            if (!n->visited) {
                n->visited = true;
                queue.push_back(n);
            }
    }
    // Stopping early leaves flagged particles in the queue, so both lists must be cleared or the
    // next search would skip them.
    for (Particle *m : marked) m->visited = false;
    for (Particle *m : queue) m->visited = false;
    return result;
}

}  // namespace varelto::dem
