"""A Python client of the camera, built from the schema at run time with
protoc and grpc_python_plugin, against a running tessadon-sim (see
with_simulator.sh): login, network settings, a multi-chunk upgrade, and
plate reports received on its own DeviceCommunication server.

    interop_client.py PROTO_FILE
"""
import hashlib
import json
import os
import queue
import subprocess
import sys
import tempfile
from concurrent import futures


def fail(message):
    print("interop_client.py: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def generate(proto, out):
    """devmgt_pb2 and devmgt_pb2_grpc from the schema, imported from `out`."""
    folder, name = os.path.split(os.path.abspath(proto))
    try:
        subprocess.run(
            ["protoc", "-I", folder, "--python_out", out, "--grpc_out", out,
             "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", name],
            check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        fail("protoc with grpc_python_plugin failed (%s); scripts/install-deps installs them"
             % error)
    sys.path.insert(0, out)
    try:
        import devmgt_pb2
        import devmgt_pb2_grpc
    except ImportError as error:
        fail("%s; scripts/install-deps installs python3-protobuf and python3-grpcio" % error)
    return devmgt_pb2, devmgt_pb2_grpc


def main():
    if len(sys.argv) != 2:
        fail("usage: interop_client.py PROTO_FILE")
    with tempfile.TemporaryDirectory(prefix="tessadon-py-") as out:
        pb, rpc = generate(sys.argv[1], out)
        import grpc
        # One channel: the device keeps a login per connection.
        with grpc.insecure_channel(os.environ["TESSADON_TARGET"]) as channel:
            device = rpc.DeviceManagmentStub(channel)
            login(pb, device)
            network_round_trip(pb, device)
            upgrade_in_chunks(pb, device)
            receive_reports(pb, rpc, grpc, device)
    print("interop_client.py: all checks passed")


def login(pb, device):
    with open(os.environ["TESSADON_PASSWORD_FILE"]) as f:
        password = f.readline().rstrip("\n")
    user = os.environ["TESSADON_USER"]
    refused = device.login(pb.UserMessage(username=user, password=password + "x"), timeout=30)
    check(refused.status == pb.FAILURE, "a wrong password was not refused")
    reply = device.login(pb.UserMessage(username=user, password=password), timeout=30)
    check(reply.status == pb.SUCCESS, "login failed: %s" % reply)


def network_round_trip(pb, device):
    sent = pb.NetworkMessage(netdev="eth1", ip="192.0.2.17", netmask="255.255.255.128",
                             gateway="192.0.2.1", hostname="py-interop", dns="192.0.2.53")
    reply = device.set_device_network(sent, timeout=10)
    check(reply.status == pb.SUCCESS, "set_device_network failed")
    stored = device.get_device_network(pb.EmptyMessage(), timeout=10)
    check(stored == sent, "network settings read back as %s, sent %s" % (stored, sent))


def upgrade_in_chunks(pb, device):
    content = os.urandom(3 * 65536 + 1234)
    chunks = [content[at:at + 65536] for at in range(0, len(content), 65536)]
    name = "py-interop.bin"
    for index, chunk in enumerate(chunks):
        op = pb.UpgradeRequest.NEW if index == 0 else pb.UpgradeRequest.APPEND
        reply = device.upgrade(pb.UpgradeRequest(
            filename=name, binarycontent=chunk, sha256=hashlib.sha256(chunk).digest(),
            fileop=op, modelresource=False), timeout=30)
        check(reply.code == pb.UpgradeResponse.OK,
              "chunk %d answered %s" % (index, pb.UpgradeResponse.UpgradeCode.Name(reply.code)))
    # A chunk whose digest is not its own is refused and leaves the file as it was.
    bad = device.upgrade(pb.UpgradeRequest(
        filename=name, binarycontent=b"tail", sha256=hashlib.sha256(b"tale").digest(),
        fileop=pb.UpgradeRequest.APPEND, modelresource=False), timeout=30)
    check(bad.code == pb.UpgradeResponse.SHA_ERROR, "a wrong digest was not refused")

    status = json.loads(subprocess.run(
        [os.environ["TESSADON_SIM"], "status", "--state", os.environ["TESSADON_STATE"]],
        check=True, capture_output=True, text=True).stdout)
    files = {f["name"]: f["bytes"] for f in status["uploads"]["files"]}
    check(files.get(name) == len(content),
          "the simulator holds %s, sent %d bytes" % (files.get(name), len(content)))
    with open(os.path.join(os.environ["TESSADON_STATE"], "files", name), "rb") as f:
        stored = hashlib.sha256(f.read()).hexdigest()
    check(stored == hashlib.sha256(content).hexdigest(), "the stored file differs from the one sent")


def receive_reports(pb, rpc, grpc, device):
    reports = queue.Queue()

    class Receiver(rpc.DeviceCommunicationServicer):
        def post_plate_info(self, request, context):
            reports.put(request)
            return pb.StatusResponse(status=pb.SUCCESS)

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    rpc.add_DeviceCommunicationServicer_to_server(Receiver(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        reply = device.set_managment_server(pb.ManagementServerRequest(ip="127.0.0.1", port=port),
                                            timeout=10)
        check(reply.status == pb.SUCCESS, "set_managment_server failed")
        received = []
        for _ in range(2):
            try:
                received.append(reports.get(timeout=30))
            except queue.Empty:
                fail("%d plate reports arrived in time, 2 expected" % len(received))
        device.dis_connect(pb.ManagementServerRequest(ip="127.0.0.1", port=port), timeout=10)
    finally:
        server.stop(grace=None)
    seqs = []
    for report in received:
        check_report(report)
        seqs += [plate.seq for plate in report.plateinfos]
    check(seqs == sorted(seqs) and len(set(seqs)) == len(seqs),
          "plate sequence numbers are not increasing: %s" % seqs)


def check_report(report):
    image = report.imagebuffer
    check(image[:3] == b"\xff\xd8\xff" and image[-2:] == b"\xff\xd9",
          "the report's image is not a JPEG")
    check(report.plateinfos, "a report without plates")
    for plate in report.plateinfos:
        check(plate.plateno and plate.platenobytes == plate.plateno.encode(),
              "plate number %r against its bytes %r" % (plate.plateno, plate.platenobytes))
        check(plate.platecolorname not in ("", "unknown"), "plate colour not set")
        check(0 <= plate.xmin < plate.xmax <= 1920 and 0 <= plate.ymin < plate.ymax <= 1080,
              "plate box outside the frame: %s" % plate)
        check(0.8 <= plate.confidence < 1, "confidence %f" % plate.confidence)
        check(plate.peernum == len(report.plateinfos), "peernum %d" % plate.peernum)
        if plate.HasField("speed"):
            check(plate.speed.status == (1 if plate.speed.value > plate.speed.limitation else 0),
                  "speed status %s" % plate.speed)


if __name__ == "__main__":
    main()
