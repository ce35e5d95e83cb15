#!/usr/bin/python3
"""Aligns two scans with cloudreg and saves the data scan moved onto the model.

    align_scans.py MODEL DATA MOVED [--max-angle DEGREES] [--overlap F] [--strict]

MODEL and DATA are point clouds in the same units, anywhere and turned any
way: .xyz and .txt (the programs' own: a count, then x y z per line) need only
NumPy; .ply, .pcd and the others Open3D reads need python3-open3d. MOVED
receives DATA's points moved by the transform found (model ~ T @ data), in
the format of its own extension.
"""

import argparse
import os
import sys

import numpy as np

import cloudreg

# Formats read and written with NumPy alone: whether the first line is a count.
TEXT_FORMATS = {".xyz": False, ".txt": True}


def open3d():
    try:
        import open3d as o3d
    except ImportError:
        sys.exit("align_scans.py: formats other than .xyz and .txt need Open3D's Python module "
                 "(Debian: apt-get install python3-open3d)")
    return o3d


def read(path):
    """The points as a float64 (N, 3) array."""
    extension = os.path.splitext(path)[1].lower()
    if extension in TEXT_FORMATS:
        try:
            points = np.loadtxt(path, skiprows=1 if TEXT_FORMATS[extension] else 0, usecols=(0, 1, 2), ndmin=2)
        except (OSError, ValueError) as error:
            sys.exit(f"align_scans.py: cannot read '{path}': {error}")
    else:
        cloud = open3d().io.read_point_cloud(path)
        points = np.asarray(cloud.points)
    if len(points) == 0:
        sys.exit(f"align_scans.py: '{path}' holds no points (or is not a point cloud it can read)")
    return points


def write(path, points):
    extension = os.path.splitext(path)[1].lower()
    if extension in TEXT_FORMATS:
        header = str(len(points)) if TEXT_FORMATS[extension] else ""
        np.savetxt(path, points, fmt="%.17g", header=header, comments="")
        return
    o3d = open3d()
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    if not o3d.io.write_point_cloud(path, cloud):
        sys.exit(f"align_scans.py: cannot write '{path}'")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model")
    parser.add_argument("data")
    parser.add_argument("moved")
    parser.add_argument("--max-angle", type=float, help="search rotations up to this many degrees about each axis")
    parser.add_argument("--overlap", type=float, help="fraction of the data the model covers (default 0.9)")
    parser.add_argument("--strict", action="store_true",
                        help="prove the result for the exact distances to the model's points too")
    arguments = parser.parse_args()

    model, data = read(arguments.model), read(arguments.data)

    def progress(event):
        if not sys.stderr.isatty():
            return
        print(f"\r{event['seconds']:.1f} s, {event['rotation_cubes_processed']} rotation cubes, "
              f"rms {np.sqrt(event['mean_squared_error']):.4g}", end="", file=sys.stderr, flush=True)

    # float64 (N, 3) arrays, which align reads in place.
    result = cloudreg.align(model, data, max_angle=arguments.max_angle, overlap=arguments.overlap,
                            strict=arguments.strict, progress=progress)
    if sys.stderr.isatty():
        print("\r\033[K", end="", file=sys.stderr)

    np.set_printoptions(precision=6, suppress=True)
    print("transform (model ~ T @ data):")
    print(result.transform)
    print(f"rms error {result.rms_error:.6g}, proven lower bound {result.lower_bound:.6g} per point "
          f"(squared units), gap {result.gap:.3g} against a tolerance of {result.tolerance:.3g}; "
          f"{result.stopped_by}, {result.model_seconds + result.search_seconds:.2f} s")
    print(f"the proof covers {result.proof_covers}")
    for warning in result.warnings:
        print(f"warning: {warning}")
    if result.exact is not None:
        print(f"exact distances: rms error {result.exact.rms_error:.6g}, proven lower bound "
              f"{result.exact.lower_bound:.6g} per point, margin {result.exact.margin:.3g}")

    separation = result.separation
    runner_up = separation.runner_up
    if separation.ambiguous:
        print(f"AMBIGUOUS: another pose {runner_up.rotation_angle_deg:.1f} degrees away fits nearly as well "
              f"(rms error {runner_up.rms_error:.6g}): the shape may be symmetric")
    elif separation.proven:
        print(f"separated: every pose more than {separation.angle_deg:g} degrees away has an rms error of at "
              f"least {separation.rms_lower_bound:.6g}")
    elif runner_up is not None:
        print(f"no other pose found that fits nearly as well: the best, {runner_up.rotation_angle_deg:.1f} degrees "
              f"away, has rms error {runner_up.rms_error:.6g} (not proven for every pose: {separation.end})")

    moved = data @ result.transform[:3, :3].T + result.transform[:3, 3]
    write(arguments.moved, moved)
    print(f"moved data written to {arguments.moved}")


if __name__ == "__main__":
    main()
