"""qm900.epc over the library's codec: the ctypes structure read whole (every
string, the fields in order, None where a scheme has none), encoding both
URI kinds, and the refusals as QM900ArgumentError."""
from __future__ import annotations

import pytest

import qm900
from qm900 import epc

SGTIN = bytes.fromhex("3074257BF7194E4000001A85")


def test_decode_reads_every_field_of_the_structure():
    info = epc.decode(SGTIN)
    assert info.gs1 and info.scheme == qm900.capi.QM_EPC_SGTIN_96
    assert (info.scheme_name, info.bits, info.filter, info.partition, info.prefix_digits) == ("sgtin-96", 96, 3, 5, 7)
    assert list(info.fields.items()) == [("company_prefix", "0614141"), ("item_reference", "812345"),
                                         ("serial", "6789")]
    assert info.tag_uri == "urn:epc:tag:sgtin-96:3.0614141.812345.6789"
    assert info.id_uri == "urn:epc:id:sgtin:0614141.812345.6789"
    assert (info.key_ai, info.key) == ("01", "80614141123458")
    assert info.element_string == "(01)80614141123458(21)6789"
    assert info.digital_link == "/01/80614141123458/21/6789"


@pytest.mark.parametrize("data", [b"", bytes.fromhex("E28011606000020A1B2C3D4E"), bytes.fromhex("350007AB")])
def test_what_is_no_gs1_tag_data_decodes_as_raw(data):
    info = epc.decode(data)
    assert not info.gs1
    assert (info.filter, info.partition, info.fields, info.id_uri, info.key) == (None, None, {}, "", "")
    assert info.tag_uri == (f"urn:epc:raw:{8 * len(data)}.x{data.hex().upper()}" if data else "urn:epc:raw:0")
    assert epc.encode(info.tag_uri) == (data, (len(data) + 1) // 2 << 11)


def test_encode_takes_either_uri_and_gives_the_pc_word():
    assert epc.encode("urn:epc:tag:sgtin-96:3.0614141.812345.6789") == (SGTIN, 0x3000)
    assert epc.encode("urn:epc:id:sgtin:0614141.812345.6789", filter=3) == (SGTIN, 0x3000)
    long_epc, pc = epc.encode("urn:epc:id:sgtin:0614141.812345.6789", "sgtin-198", 3)
    assert (len(long_epc), pc) == (26, 0x6800)
    assert epc.decode(long_epc).scheme_name == "sgtin-198"


@pytest.mark.parametrize("uri, scheme, filter_", [
    ("urn:epc:id:sgtin:0614141.812345.6789x", "sgtin-96", None),  # sgtin-96 holds no letters
    ("not a uri", None, None),
    ("urn:epc:tag:sgtin-96:3.0614141.812345.6789", None, 2),      # the Tag URI says 3
    ("urn:epc:id:sgtin:0614141.812345.6789", "sscc-96", None),
])
def test_encode_refuses_as_an_argument_error(uri, scheme, filter_):
    with pytest.raises(qm900.QM900ArgumentError):
        epc.encode(uri, scheme, filter_)


def test_a_gs1_key_becomes_its_pure_identity_uri():
    assert epc.id_uri("01", "80614141123458", "6789", prefix_digits=7) == "urn:epc:id:sgtin:0614141.812345.6789"
    assert epc.id_uri("00", "106141412345678908", prefix_digits=7) == "urn:epc:id:sscc:0614141.1234567890"
    with pytest.raises(qm900.QM900ArgumentError):
        epc.id_uri("01", "80614141123459", "6789", prefix_digits=7)  # check digit
    with pytest.raises(ValueError):
        epc.decode(bytes(qm900.capi.QM_EPC_MAX + 1))
