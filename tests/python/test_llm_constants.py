"""MediaType and JobStatus constants."""

from vornex import JobStatus, MediaType

MEDIA = {
    "PNG": "image/png", "JPEG": "image/jpeg", "WEBP": "image/webp", "GIF": "image/gif", "SVG": "image/svg+xml",
    "BMP": "image/bmp", "TIFF": "image/tiff", "AVIF": "image/avif", "MP4": "video/mp4", "WEBM": "video/webm",
    "MOV": "video/quicktime", "MP3": "audio/mpeg", "WAV": "audio/wav", "OGG": "audio/ogg", "FLAC": "audio/flac",
    "AAC": "audio/aac", "M4A": "audio/mp4", "GLB": "model/gltf-binary", "GLTF": "model/gltf+json",
    "OBJ": "model/obj", "USDZ": "model/vnd.usdz+zip", "FBX": "application/octet-stream", "STL": "model/stl",
    "PDF": "application/pdf",
}


def test_media_types():
    assert {name: getattr(MediaType, name) for name in MEDIA} == MEDIA
    assert all(type(getattr(MediaType, name)) is str for name in MEDIA)


def test_job_statuses():
    assert [JobStatus.QUEUED, JobStatus.RUNNING, JobStatus.COMPLETED, JobStatus.FAILED, JobStatus.CANCELLED] == [
        "queued", "running", "completed", "failed", "cancelled"]
