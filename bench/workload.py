"""Generators and timing shared by the benchmark scripts."""

import math
import multiprocessing as mp
import time

import numpy as np


def ball_cloud(rng, n, radius):
    """n points uniform in a ball of the given radius around the origin."""
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return d * (radius * rng.random(n) ** (1.0 / 3.0))[:, None]


def random_rotations(rng, n):
    """(n, 3, 3) uniformly random rotation matrices."""
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    r = np.empty((n, 3, 3))
    r[:, 0] = np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], 1)
    r[:, 1] = np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], 1)
    r[:, 2] = np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], 1)
    return r


def best_time(fn, repeat):
    """(best wall time of `repeat` calls of fn, the result of the last call)."""
    best, result = math.inf, None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def _put_result(fn, args, queue):
    queue.put(fn(*args))


def run_in_child(fn, args, limit):
    """fn(*args) run in a child process, or None when it runs past `limit`
    seconds (the child is killed) or fails."""
    queue = mp.Queue()
    proc = mp.Process(target=_put_result, args=(fn, args, queue))
    proc.start()
    proc.join(limit)
    if proc.is_alive():
        proc.kill()
        proc.join()
        return None
    return queue.get() if proc.exitcode == 0 else None


def optional_import(name, what):
    """The module `name`, or None after one line saying that `what` is skipped.
    Peer libraries are optional: bench/requirements-bench.txt lists them."""
    import importlib

    try:
        return importlib.import_module(name)
    except Exception as e:  # not installed, or its shared libraries are missing
        print(f"skipped {what}: cannot import {name} ({type(e).__name__}: {e})".splitlines()[0][:160])
        return None


def transformed(cloud, pose):
    """cloud (n, 3) mapped by the rigid 4x4 pose, with numpy."""
    return cloud @ pose[:3, :3].T + pose[:3, 3]


class Peers:
    """The libraries a user of _bvh would otherwise pick, each set up the
    fastest way it allows for pair queries of cloud 2 (placed by a pose per
    query) against cloud 1 (placed at the identity):

      coal         BVHModelOBBRSS of the points as degenerate triangles (i, i, i);
                   ComputeDistance, and ComputeCollision with security_margin
      python-fcl   BVHModel (OBBRSS) of the same triangles; distance, and
                   distance < limit for the clash test (fcl's collide has no
                   security margin)
      pykdtree     KDTree of cloud 1; per pose query(k=1) of cloud 2 moved by numpy
      scikit-learn KDTree and BallTree of cloud 1; query(k=1), query_radius(count_only)
      open3d       core.nns.NearestNeighborSearch of cloud 1; knn_search,
                   hybrid_search (max_knn 1), fixed_radius_search

    Each method takes an (n, 4, 4) stack of poses and returns one answer per
    pose: isect -> bool (some pair closer than limit), min_dist -> float,
    count -> int (pairs closer than limit). Methods a peer cannot answer are
    absent. `names` lists the peers that imported; each missing one was
    reported with one line."""

    def __init__(self, c1, c2):
        self.c1, self.c2 = np.ascontiguousarray(c1, np.float64), np.ascontiguousarray(c2, np.float64)
        self.rows = {}  # name -> {query: fn(poses, limit)}
        coal = optional_import("coal", "coal")
        if coal is not None:
            self._coal(coal)
        fcl = optional_import("fcl", "python-fcl")
        if fcl is not None:
            self._fcl(fcl)
        pyk = optional_import("pykdtree.kdtree", "pykdtree")
        if pyk is not None:
            self._pykdtree(pyk)
        sk = optional_import("sklearn.neighbors", "scikit-learn")
        if sk is not None:
            self._sklearn(sk)
        o3d = optional_import("open3d", "open3d")
        if o3d is not None:
            self._open3d(o3d)

    @property
    def names(self):
        return list(self.rows)

    def _coal(self, coal):
        def model(c):
            m = coal.BVHModelOBBRSS()
            m.beginModel(len(c), len(c))
            m.addVertices(c)
            m.addTriangles(np.repeat(np.arange(len(c)), 3).reshape(-1, 3))
            m.endModel()
            return m

        g1, g2 = model(self.c1), model(self.c2)
        self._coal_models = (g1, g2)  # the functors below keep only pointers to them
        dist, coll = coal.ComputeDistance(g1, g2), coal.ComputeCollision(g1, g2)
        eye = coal.Transform3s()

        def min_dist(poses, _limit=None):
            req, res = coal.DistanceRequest(), coal.DistanceResult()
            out = np.empty(len(poses))
            for k, p in enumerate(poses):
                res.clear()
                out[k] = dist(eye, coal.Transform3s(p[:3, :3], p[:3, 3]), req, res)
            return out

        def isect(poses, limit):
            req = coal.CollisionRequest()
            req.security_margin = limit
            req.num_max_contacts = 1
            req.enable_contact = False
            out = np.empty(len(poses), bool)
            for k, p in enumerate(poses):
                res = coal.CollisionResult()
                out[k] = coll(eye, coal.Transform3s(p[:3, :3], p[:3, 3]), req, res)
            return out

        self.rows["coal"] = {"isect": isect, "min_dist": min_dist}

    def _fcl(self, fcl):
        def obj(c):
            m = fcl.BVHModel()
            m.beginModel(len(c), len(c))
            m.addSubModel(c, np.repeat(np.arange(len(c)), 3).reshape(-1, 3))
            m.endModel()
            return fcl.CollisionObject(m, fcl.Transform())

        o1, o2 = obj(self.c1), obj(self.c2)

        def min_dist(poses, _limit=None):
            req = fcl.DistanceRequest()
            out = np.empty(len(poses))
            for k, p in enumerate(poses):
                o2.setTransform(fcl.Transform(p[:3, :3], p[:3, 3]))
                out[k] = fcl.distance(o1, o2, req, fcl.DistanceResult())
            return out

        self.rows["python-fcl"] = {"isect": lambda poses, limit: min_dist(poses) < limit, "min_dist": min_dist}

    def _pykdtree(self, pyk):
        tree, c2 = pyk.KDTree(self.c1), self.c2

        def isect(poses, limit):
            return np.array([np.isfinite(tree.query(transformed(c2, p), k=1, distance_upper_bound=limit)[0]).any()
                             for p in poses])

        def min_dist(poses, _limit=None):
            return np.array([tree.query(transformed(c2, p), k=1)[0].min() for p in poses])

        self.rows["pykdtree"] = {"isect": isect, "min_dist": min_dist}

    def _sklearn(self, sk):
        c2 = self.c2
        for label, cls in (("sklearn KDTree", sk.KDTree), ("sklearn BallTree", sk.BallTree)):
            tree = cls(self.c1)

            # query_radius counts points within r inclusive; the strict limit of
            # _bvh differs only for pairs exactly at the limit.
            def count(poses, limit, tree=tree):
                return np.array([tree.query_radius(transformed(c2, p), limit, count_only=True).sum()
                                 for p in poses])

            def min_dist(poses, _limit=None, tree=tree):
                return np.array([tree.query(transformed(c2, p), k=1)[0].min() for p in poses])

            self.rows[label] = {"isect": lambda poses, limit, count=count: count(poses, limit) > 0,
                                "min_dist": min_dist, "count": count}

    def _open3d(self, o3d):
        c2 = self.c2
        knn = o3d.core.nns.NearestNeighborSearch(o3d.core.Tensor(self.c1))
        knn.knn_index()
        indexed = {}

        def radius_index(kind, limit):
            key = (kind, limit)
            if key not in indexed:
                nns = o3d.core.nns.NearestNeighborSearch(o3d.core.Tensor(self.c1))
                (nns.hybrid_index if kind == "hybrid" else nns.fixed_radius_index)(limit)
                indexed[key] = nns
            return indexed[key]

        def isect(poses, limit):
            nns = radius_index("hybrid", limit)
            return np.array([nns.hybrid_search(o3d.core.Tensor(transformed(c2, p)), limit, 1)[2].numpy().any()
                             for p in poses])

        def min_dist(poses, _limit=None):
            return np.array([np.sqrt(knn.knn_search(o3d.core.Tensor(transformed(c2, p)), 1)[1].numpy().min())
                             for p in poses])

        def count(poses, limit):
            nns = radius_index("fixed", limit)
            return np.array([nns.fixed_radius_search(o3d.core.Tensor(transformed(c2, p)), limit)[0].shape[0]
                             for p in poses])

        self.rows["open3d"] = {"isect": isect, "min_dist": min_dist, "count": count}
