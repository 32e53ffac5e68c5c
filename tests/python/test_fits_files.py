"""The FITS files of real grabs (zemboctl against zembosim), read back by astropy and, when it
is installed, checked by fitsverify: the frame count tells the truth, every extension is whole,
every frame carries its own measurements only, and a signal or a full disk leaves a true file."""

import re
import shutil
import signal
import subprocess

import numpy as np
import pytest
from astropy.io import fits

from zembo_run import Simulator, Zemboctl, file_size_limit, wait_until, write_config

FITS_BLOCK = 2880
EXPOSE = "connect; write dcs.expo.time 0.01"


@pytest.fixture
def session(tmp_path):
    """A simulator, a configuration for it and the grab-001.fits it leads to."""
    sim = Simulator(tmp_path / "zembosim.log")
    try:
        output = tmp_path / "out"
        config = write_config(tmp_path / "zembo.yaml", sim, output)
        yield tmp_path, config, output / "grab-001.fits"
    finally:
        sim.close()


def run(directory, config, commands, preexec_fn=None):
    program = Zemboctl(directory, ["--config", str(config), "-c", commands], preexec_fn)
    return program.wait(), program.out, program.err


def grabbed(out):
    """The frame count of the grab's summary line."""
    match = re.search(r"grabbed (\d+) frames?", out)
    assert match, out
    return int(match.group(1))


def fitsverify(path):
    """fitsverify's verdict; skipped without fitsverify."""
    tool = shutil.which("fitsverify")
    if tool is None:
        return
    result = subprocess.run([tool, "-q", str(path)], capture_output=True, text=True, timeout=60)
    assert "verification OK" in result.stdout, result.stdout + result.stderr


def check_whole(path, frames, width, height):
    """NFRAMES says how many IMAGE extensions follow, each of them whole and of one frame."""
    assert path.stat().st_size % FITS_BLOCK == 0
    with fits.open(path, memmap=False) as hdus:
        assert hdus[0].header["NFRAMES"] == frames
        assert len(hdus) == frames + 1
        for number, hdu in enumerate(hdus[1:], start=1):
            assert isinstance(hdu, fits.ImageHDU)
            assert hdu.header["EXTNAME"] == "FRAME"
            assert hdu.header["EXTVER"] == number
            assert hdu.header["DATATYPE"] == "UInt16"
            assert (hdu.header["BITPIX"], hdu.header["BZERO"]) == (16, 32768)
            assert hdu.data.shape == (height, width)
            assert hdu.data.dtype == np.uint16
    fitsverify(path)


def detects(pixels):
    """Whether the centroid recipe finds a source: a pixel above median + 3 x robust sigma.
    Frames this small are estimated from every pixel."""
    values = pixels.astype(np.float64).ravel()
    background = np.median(values)
    noise = 1.4826 * np.median(np.abs(values - background))
    return bool(np.any(values > background + 3.0 * noise)), background


def test_a_grab_of_two_regions(session):
    directory, config, path = session
    status, out, err = run(
        directory, config,
        f"{EXPOSE}; setup dcs.expo.win_start_x=97 dcs.expo.win_start_y=97 "
        "dcs.expo.win_width=128 dcs.expo.win_height=128 dcs.expo.win_start_x1=353 "
        "dcs.expo.win_start_y1=97 dcs.expo.win_width1=128 dcs.expo.win_height1=128; grab 20")
    assert status == 0, out + err
    assert grabbed(out) == 20
    check_whole(path, 20, 256, 128)
    with fits.open(path) as hdus:
        for hdu in hdus[1:]:
            header = hdu.header
            assert (header["WINSTRTX"], header["WINSTRTY"]) == (97, 97)
            if "NREGIONS" not in header:
                continue  # an adapter that does not describe its regions
            regions = [(header[f"R{k}DETX"], header[f"R{k}DETY"], header[f"R{k}WIDTH"],
                        header[f"R{k}HEIGH"], header[f"R{k}FRMX"], header[f"R{k}FRMY"])
                       for k in range(6) if f"R{k}DETX" in header]
            assert len(regions) == header["NREGIONS"]
            assert sorted(regions) == [(97, 97, 128, 128, 1, 1), (353, 97, 128, 128, 129, 1)]


def test_no_centroid_on_a_frame_without_a_source(session):
    directory, config, path = session
    # A window on the circle a spot of the scene runs: the spot comes and goes, so runs of
    # frames with a source alternate with runs of bare sky.
    status, out, err = run(
        directory, config,
        f"{EXPOSE}; setup dcs.expo.win_start_x=150 dcs.expo.win_start_y=160 "
        "dcs.expo.win_width=8 dcs.expo.win_height=8; grab 32")
    assert status == 0, out + err
    check_whole(path, 32, 8, 8)
    kinds = set()
    with fits.open(path) as hdus:
        for hdu in hdus[1:]:
            found, background = detects(hdu.data)
            kinds.add(found)
            header = hdu.header
            assert header["BACKGND"] == pytest.approx(background, abs=1e-6)
            for key in ("CENTX", "CENTY", "FLUX"):
                assert (key in header) == found, (hdu.header["EXTVER"], key)
    assert kinds == {True, False}, "the window shows no frame of each kind: choose another"


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_mid_grab_leaves_a_true_file(session, number):
    directory, config, path = session
    program = Zemboctl(directory, [
        "--config", str(config), "-c",
        f"{EXPOSE}; setup dcs.expo.win_width=64 dcs.expo.win_height=64; grab 5000; status"])
    try:
        wait_until(lambda: path.exists() and path.stat().st_size > 20 * FITS_BLOCK, 30,
                   "frames in the file")
        program.process.send_signal(number)
    finally:
        status = program.wait()
    out, err = program.out, program.err
    assert status == 128 + number, out + err
    assert err == f"-c:4: grab: interrupted ({signal.Signals(number).name})\n"
    assert out.endswith("\ndisconnected\n"), out
    frames = grabbed(out)
    assert frames > 0
    assert f"FITS: {path} ({frames} frames" in out
    check_whole(path, frames, 64, 64)


def test_a_full_disk_leaves_the_whole_frames(session):
    directory, config, path = session
    limit = 40 * FITS_BLOCK + 1000  # a few frames of 64 x 64, then a write in the middle of one
    status, out, err = run(
        directory, config,
        f"{EXPOSE}; setup dcs.expo.win_width=64 dcs.expo.win_height=64; grab 100; status",
        preexec_fn=file_size_limit(limit))
    assert status == 1, out + err
    assert "-c:4: grab: the disk is full (File too large)" in err
    assert err.count("\n") == 1, err
    assert "> status" not in out
    frames = grabbed(out)
    assert 0 < frames < 100
    assert f"grabbed {frames} frames of 100" in out
    assert f"keeps the {frames} whole frames" in err
    check_whole(path, frames, 64, 64)
