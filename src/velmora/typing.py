"""Literal types shared by the public API and the native core."""

from typing import Literal

# Investor groups of the flow statistics, in the order the API lists them.
InvestorGroup = Literal["foreign", "proprietary", "individual", "institutional"]
SectorInvestorGroup = Literal["foreign", "proprietary", "individual", "institutional"]
DerivativeInvestorGroup = Literal["foreign", "proprietary", "individual"]

__all__ = ["DerivativeInvestorGroup", "InvestorGroup", "SectorInvestorGroup"]
