"""The Date header's timestamp: the module computes it itself for the
datetimes that the date parser gives (exact datetimes, naive or with a fixed
offset), and must get what datetime.timestamp() gets to the last bit."""

import datetime
import zoneinfo

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pelorn.mail
from pelorn.mail import PelornMail

UTC = datetime.timezone.utc


@pytest.fixture
def parser(monkeypatch):
    """Makes the module's date parser return the datetime given."""

    def use(date):
        monkeypatch.setattr(pelorn.mail, "parsedate_to_datetime", lambda text: date)

    return use


def mail_date(parser, date):
    parser(date)
    return PelornMail.parse_payload({"headers": {"date": "any"}}).mail_date


def expected(date):
    """datetime.timestamp(), a naive datetime read as Universal Time."""
    return (date.replace(tzinfo=UTC) if date.utcoffset() is None else date).timestamp()


offsets = st.integers(min_value=-(24 * 60 - 1) * 60, max_value=(24 * 60 - 1) * 60).map(
    lambda seconds: datetime.timezone(datetime.timedelta(seconds=seconds))
)
zones = st.one_of(st.none(), st.just(UTC), offsets)
dates = st.datetimes(
    min_value=datetime.datetime(1, 1, 2), max_value=datetime.datetime(9999, 12, 30), timezones=zones
)
# Whole seconds near the epoch, where a rounding slip is most often seen.
whole_seconds = st.builds(
    lambda seconds, zone: datetime.datetime.fromtimestamp(seconds, UTC).replace(tzinfo=zone),
    st.integers(min_value=-(2**31), max_value=2**33),
    zones,
)


# The fixture only sets the parser, anew for each example.
@settings(max_examples=2000, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.one_of(dates, whole_seconds))
def test_exact_datetimes(parser, date):
    assert mail_date(parser, date) == expected(date)


class Stamp(datetime.datetime):
    def timestamp(self):
        return -1.0


@pytest.mark.parametrize(
    "date, result",
    [
        # Not exact datetimes, or zones that are not fixed: their own methods decide.
        (Stamp(2026, 3, 2, 10), -1.0),
        (Stamp(2026, 3, 2, 10, tzinfo=UTC), -1.0),
        (datetime.datetime(2026, 3, 2, 10, tzinfo=zoneinfo.ZoneInfo("Asia/Tokyo")), 1772413200.0),
        (datetime.datetime(2026, 3, 2, 10, fold=1), 1772445600.0),
        # The ends of the range.
        (datetime.datetime.max, datetime.datetime.max.replace(tzinfo=UTC).timestamp()),
        (datetime.datetime.min.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=-23))),
         datetime.datetime.min.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=-23))).timestamp()),
    ],
)
def test_other_dates(parser, date, result):
    assert mail_date(parser, date) == result
