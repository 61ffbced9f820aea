"""What the engine needs to know of a media file: its kind, length and size.

ffprobe is taken from the folder of TARVO_FFMPEG when that is set (the client
passes the FFmpeg it found), else from the search path. Without ffprobe, photos
are still measured from their headers; video and audio lengths then stay
unknown and the plan's own times are trusted. With ffprobe, a file it cannot
read is refused, whatever its name says.
"""

import json
import os
import shutil
import struct
import subprocess
import sys

from .errors import EngineError

PHOTO_EXTENSIONS = {".jpg", ".jpeg", ".png", ".bmp", ".webp", ".gif", ".heic", ".heif", ".tif", ".tiff"}
VIDEO_EXTENSIONS = {".mp4", ".mov", ".m4v", ".avi", ".mkv", ".webm", ".flv", ".wmv", ".mpg", ".mpeg", ".ts",
                    ".mts", ".m2ts", ".3gp"}
AUDIO_EXTENSIONS = {".mp3", ".wav", ".m4a", ".aac", ".flac", ".ogg", ".opus", ".wma", ".amr"}

# The editor gives a photo three hours of source, so any cut of it is in range.
PHOTO_DURATION_US = 10800000000


class MediaInfo(object):
    __slots__ = ("path", "kind", "duration_us", "width", "height", "has_audio", "probed")

    def __init__(self, path, kind, duration_us, width, height, has_audio, probed):
        self.path = path
        self.kind = kind  # "photo", "video" or "audio"
        self.duration_us = duration_us  # None when unknown
        self.width = width
        self.height = height
        self.has_audio = has_audio
        self.probed = probed


def _parent_death_hook():
    """On Linux, a function for `preexec_fn` that has the child killed when this core ends.

    The client kills the core outright when the client itself is killed; a prober started here
    would otherwise run on without anyone to read it. None elsewhere, or when libc has no prctl.
    """
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    pr_set_pdeathsig = 1
    sigkill = 9
    parent = os.getpid()

    def hook():
        prctl(pr_set_pdeathsig, sigkill, 0, 0, 0)
        # The core may have ended before the line above: then no signal would come.
        if os.getppid() != parent:
            os._exit(1)

    return hook


def kind_by_extension(path):
    ext = os.path.splitext(path)[1].lower()
    if ext in PHOTO_EXTENSIONS:
        return "photo"
    if ext in AUDIO_EXTENSIONS:
        return "audio"
    if ext in VIDEO_EXTENSIONS:
        return "video"
    return None


def find_ffprobe(environ=None):
    environ = os.environ if environ is None else environ
    ffmpeg = (environ.get("TARVO_FFMPEG") or "").strip()
    if ffmpeg:
        folder = os.path.dirname(ffmpeg)
        for name in ("ffprobe", "ffprobe.exe"):
            candidate = os.path.join(folder, name)
            if os.path.isfile(candidate):
                return candidate
    return shutil.which("ffprobe")


def _image_size(path):
    """(width, height) from a PNG, JPEG or GIF header; None when the header is not understood."""
    try:
        with open(path, "rb") as handle:
            head = handle.read(32)
            if head.startswith(b"\x89PNG\r\n\x1a\n") and head[12:16] == b"IHDR":
                return struct.unpack(">II", head[16:24])
            if head[:6] in (b"GIF87a", b"GIF89a"):
                return struct.unpack("<HH", head[6:10])
            if head.startswith(b"\xff\xd8"):
                handle.seek(2)
                while True:
                    marker = handle.read(2)
                    if len(marker) < 2 or marker[0] != 0xFF:
                        return None
                    code = marker[1]
                    if code in (0xD8, 0x01) or 0xD0 <= code <= 0xD7:
                        continue
                    length_bytes = handle.read(2)
                    if len(length_bytes) < 2:
                        return None
                    length = struct.unpack(">H", length_bytes)[0]
                    if code in (0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF):
                        data = handle.read(5)
                        height, width = struct.unpack(">HH", data[1:5])
                        return width, height
                    handle.seek(length - 2, 1)
    except (OSError, struct.error):
        return None
    return None


def _positive(value):
    return isinstance(value, int) and not isinstance(value, bool) and value > 0


def _is_image_file(path):
    """The file starts as a PNG, JPEG, GIF, BMP, WebP, TIFF or HEIF/AVIF picture does."""
    try:
        with open(path, "rb") as handle:
            head = handle.read(16)
    except OSError:
        return False
    return (head.startswith((b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff", b"GIF87a", b"GIF89a", b"BM",
                             b"II*\x00", b"MM\x00*"))
            or (head[:4] == b"RIFF" and head[8:12] == b"WEBP")
            or (head[4:8] == b"ftyp" and head[8:12] in (b"heic", b"heix", b"hevc", b"heif", b"mif1", b"msf1",
                                                       b"avif")))


class MediaProber(object):
    """Probes each file once per run."""

    def __init__(self, ffprobe=None, environ=None):
        self.ffprobe = ffprobe if ffprobe is not None else find_ffprobe(environ)
        self._cache = {}

    def probe(self, path):
        key = os.path.abspath(path)
        info = self._cache.get(key)
        if info is None:
            info = self._probe(key)
            self._cache[key] = info
        return info

    def _probe(self, path):
        if not os.path.isfile(path):
            raise EngineError("素材文件不存在：{}".format(path), missing_file=path)
        kind = kind_by_extension(path)
        data = self._run_ffprobe(path) if self.ffprobe else None
        # When ffprobe runs and cannot read a file, no name makes it a picture or a sound. Only a
        # photo whose bytes say so (an ffprobe may not know HEIC) is taken without its word.
        photo_bytes = kind == "photo" and _is_image_file(path)
        if data is not None:
            try:
                return self._from_ffprobe(path, kind, data)
            except EngineError:
                if not photo_bytes:
                    raise
        elif self.ffprobe and not photo_bytes:
            raise EngineError("素材文件无法读取（不是可用的视频、图片或音频）：{}".format(path))
        if kind == "photo":
            size = _image_size(path) or (1080, 1920)
            return MediaInfo(path, "photo", PHOTO_DURATION_US, size[0], size[1], False, False)
        if kind is None:
            raise EngineError("无法识别素材类型：{}".format(path))
        return MediaInfo(path, kind, None, 1080 if kind == "video" else 0, 1920 if kind == "video" else 0,
                         kind == "video", False)

    def _run_ffprobe(self, path):
        """ffprobe's answer, or None when it cannot read the file. An ffprobe that cannot be started
        is as good as none: the run goes on without it."""
        try:
            done = subprocess.run(
                [self.ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                preexec_fn=_parent_death_hook())
        except OSError:
            self.ffprobe = None
            return None
        except subprocess.SubprocessError:
            return None
        if done.returncode != 0:
            return None
        try:
            return json.loads(done.stdout.decode("utf-8", "replace"))
        except ValueError:
            return None

    @staticmethod
    def _from_ffprobe(path, kind, data):
        streams = data.get("streams") or []
        # A picture stream without a size is ffprobe guessing from the name ("x.png" holding text).
        video = next((s for s in streams if s.get("codec_type") == "video"
                      and not (s.get("disposition") or {}).get("attached_pic")
                      and _positive(s.get("width")) and _positive(s.get("height"))), None)
        audio = next((s for s in streams if s.get("codec_type") == "audio"), None)
        fmt = data.get("format") or {}
        format_name = str(fmt.get("format_name") or "")
        if kind is None:
            if video is not None:
                kind = "photo" if ("image2" in format_name or format_name.endswith("_pipe")) else "video"
            elif audio is not None:
                kind = "audio"
            else:
                raise EngineError("无法识别素材类型：{}".format(path))
        if kind in ("video", "photo") and video is None:
            # Named as a picture, holding none: a sound when it has one, else nothing usable.
            if audio is None:
                raise EngineError("素材文件无法读取（不是可用的视频、图片或音频）：{}".format(path))
            kind = "audio"
        width = height = 0
        if video is not None and kind != "audio":
            width = int(video.get("width") or 0)
            height = int(video.get("height") or 0)
            rotation = 0
            for side in video.get("side_data_list") or []:
                if "rotation" in side:
                    rotation = int(side.get("rotation") or 0)
            rotation = rotation or int((video.get("tags") or {}).get("rotate") or 0)
            if abs(rotation) % 180 == 90:
                width, height = height, width
        if kind == "photo":
            return MediaInfo(path, "photo", PHOTO_DURATION_US, width or 1080, height or 1920, False, True)
        seconds = None
        for source in (fmt, video or {}, audio or {}):
            try:
                value = float(source.get("duration"))
            except (TypeError, ValueError):
                continue
            if value > 0:
                seconds = value
                break
        duration = int(round(seconds * 1000000)) if seconds else None
        return MediaInfo(path, kind, duration, width, height, audio is not None, True)
