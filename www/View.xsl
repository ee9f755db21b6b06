<?xml version="1.0" encoding="utf-8"?>
<!-- View page: one image of the selection at a time, with its metadata; previous and next
     by the buttons or the arrow keys. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="common/frame.xsl"/>
  <xsl:output method="html" encoding="utf-8" doctype-system="about:legacy-compat"/>

  <xsl:template match="/View">
    <xsl:call-template name="frame">
      <xsl:with-param name="title">View</xsl:with-param>
      <xsl:with-param name="page">view</xsl:with-param>
      <xsl:with-param name="first" select="First"/>
    </xsl:call-template>
  </xsl:template>

  <!-- What the frame puts in its main element, made in place. -->
  <xsl:template match="/View" mode="content">
        <ul id="records" hidden="hidden">
          <xsl:for-each select="Records/Rec">
            <li data-file="{@File}" data-short="{@Short}" data-path="{@Path}" data-ref="{@Ref}" data-exif="{@Exif}"></li>
          </xsl:for-each>
        </ul>
        <xsl:choose>
          <xsl:when test="Missing">
            <xsl:call-template name="missing-note"/>
          </xsl:when>
          <xsl:when test="Records/Rec">
            <div class="pager">
              <a class="button" id="back" href="/lum?c=r">&#8592; Back</a>
              <button type="button" id="prev" aria-label="Previous image">&#8592; Previous</button>
              <button type="button" id="next" aria-label="Next image">Next &#8594;</button>
              <span class="where" id="where"></span>
              <a class="button" id="download" href="#">Download original</a>
              <span class="hint">Arrow keys step through the images.</span>
              <span class="file" id="file"></span>
            </div>
            <xsl:call-template name="alone-note"/>
            <div class="viewer">
              <div class="stage" id="stage"></div>
              <table class="meta" id="meta"></table>
            </div>
          </xsl:when>
          <xsl:otherwise><p class="empty">Nothing is selected. Browse a folder or run a search first.</p></xsl:otherwise>
        </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
